#include "host/host_machine.h"

#include "front/program.h"
#include "host/blocking_calls.h"
#include "host/host_clock.h"
#include "host/host_conventions.h"
#include "host/host_message.h"
#include "host/job_control.h"
#include "host/keyboard.h"
#include "host/posix_disk.h"
#include "host/serial_ports.h"
#include "host/serial_slot.h"
#include "host/signals.h"
#include "host/stream_sink.h"
#include "host/terminal.h"
#include "host/text_codec.h"
#include "host/translated_stream.h"
#include "host/translation.h"
#include "host/wrong_turns.h"
#include "machine/pc98.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

Pc98::Setup host_setup(const std::string& charset)
{
    Pc98::Setup setup;
    setup.conventions = host_conventions(is_shift_jis(charset));
    return setup;
}

// How the program's run ended.
struct ProgramEnd {
    int status = 0;
    bool by_itself = false; // it returned or called exit, rather than being ended
    int signal = 0;         // the signal that ended it at once (0: none)
};

// The machine with everything of the host attached to it: built, wired
// and attached here, taken apart in the reverse order.
class HostAttachments {
public:
    HostAttachments(int argc, char** argv, const std::string& charset, const Translation& translation)
        : calls(clock)
        , machine(host_setup(charset), clock)
        , signals(machine)
        , keyboard_mode(STDIN_FILENO)
        , keyboard(STDIN_FILENO, machine)
        , terminal(Terminal::open_controlling(), charset)
        , console(terminal, clock)
        , out_on_terminal(terminal, clock)
        , err_on_terminal(terminal, clock)
        , out_elsewhere(STDOUT_FILENO, charset, &calls)
        , err_elsewhere(STDERR_FILENO, charset, &calls)
        , disk(&calls)
        , slot(machine, clock)
        , jobs(terminal.fd())
        , out(terminal.is_same_terminal(STDOUT_FILENO) ? static_cast<ByteSink&>(out_on_terminal) : out_elsewhere,
              translation)
        , translated_err(
              terminal.is_same_terminal(STDERR_FILENO) ? static_cast<ByteSink&>(err_on_terminal) : err_elsewhere,
              translation)
        , question_shown(machine, { &out, &translated_err })
        , wrong_turns(machine, slot, quiet_span_from_environment())
    {
        terminal.translate_status_line(&translation);
        // Paths and names the user typed are in the locale's set already.
        const std::vector<std::string> typed(argv + std::min(argc, 1), argv + argc);
        terminal.keep_as_typed(typed);
        out_elsewhere.keep_as_typed(typed);
        err_elsewhere.keep_as_typed(typed);
        wire_job_control();
        clock.add(jobs);
        clock.add(signals);
        clock.add(keyboard);
        // Before the terminal, which then writes what it was given.
        clock.add(question_shown);
        clock.add(terminal);

        machine.attach_console(&console);
        machine.attach_stdout(&out);
        err = &translated_err;
        machine.attach_stderr(err);
        machine.attach_disk(&disk);
        machine.attach_serial_slot(&slot);
        // The device opened, and a device that holds the transfer, are told
        // where a person sees it, never on the program's standard output.
        slot.notice = [this](const std::string& text) { tell_person(program_message(text) + "\n"); };
        slot.tell = [this](const std::string& note) { tell_person("\n" + program_message(note) + "\n"); };
        slot.warning = [this](const std::string& text) { err->write(program_message(text) + "\n"); };
        wrong_turns.tell = slot.tell;
        clock.add(wrong_turns);
    }

    ~HostAttachments()
    {
        out.flush();
        err->flush();
        out_elsewhere.finish();
        err_elsewhere.finish();
        terminal.finish();
        keyboard_mode.restore();
        clock.remove(wrong_turns);
        clock.remove(terminal);
        clock.remove(question_shown);
        clock.remove(keyboard);
        clock.remove(signals);
        clock.remove(jobs);
    }
    HostAttachments(const HostAttachments&) = delete;
    HostAttachments& operator=(const HostAttachments&) = delete;

    // Runs talvek's main on the machine, the line served meanwhile.
    ProgramEnd run_program(int argc, char** argv)
    {
        machine.program_starts();
        program_startup_state();
        calls.serve(&machine);
        ProgramEnd end;
        try {
            end.status = talvek_main(argc, argv);
            end.by_itself = true;
        } catch (const ProgramEnded& ended) {
            end.status = ended.status;
            end.by_itself = true;
        } catch (const HostSignalExit& exit) {
            end.signal = exit.signal;
            end.status = 128 + exit.signal;
        } catch (const std::exception& failure) {
            print_program_message(failure.what());
            end.status = 255;
        }
        calls.serve(nullptr);
        return end;
    }

    // The end of the run: what the USART still sends, the signal the
    // process ends by, the files and the device closed, and what the host
    // adds after the program's own messages. Returns the exit status; sets
    // `ending_signal` where the process is to end by a signal.
    int finish(const ProgramEnd& end, int& ending_signal)
    {
        int status = end.status;
        ending_signal = end.signal;
        if (end.by_itself)
            machine.let_the_usart_finish();
        if (machine.ended_by_break())
            ending_signal = SIGINT;
        // A run that SIGTERM or SIGHUP stopped ends by that signal too.
        if (!ending_signal)
            ending_signal = signals.termination();
        // Ended by a signal: no host call may hold the ending up.
        if (ending_signal)
            calls.end_quickly(ending_signal);

        machine.program_ended(); // closes the files the program left open
        std::optional<std::string> header_hint = wrong_turns.after_run();
        slot.detach();
        // After the program's own message that the port cannot be had.
        if (!slot.open_hint().empty())
            err->write(program_message(slot.open_hint()) + "\n");
        if (header_hint)
            tell_person(program_message(*header_hint) + "\n");
        for (const std::string& notice : disk.notices())
            err->write(program_message(notice) + "\n");
        // A line that went dead under the program: after the program's
        // own messages, the reason; and whatever the program made of the
        // run, it is no success.
        if (auto failure = slot.line_failure()) {
            err->write(program_message(*failure) + "\n");
            if (status == 0)
                status = 255;
        }
        return status;
    }

private:
    // The device is told to hold first, so that nothing piles up in the
    // tty while the job is stopped; the terminal's modes and the screen
    // belong to the foreground job.
    void wire_job_control()
    {
        signals.before_stop = [this] {
            if (SerialDevice* device = slot.device())
                device->suspend();
            terminal.flush(seconds(1));
            keyboard_mode.restore();
        };
        signals.after_continue = [this] {
            if (SerialDevice* device = slot.device())
                device->resume();
            jobs.look();
        };
        signals.blocked_since = [this] { return calls.blocked_since(); };
        keyboard.foreground_again = [this] { jobs.look(); };
        jobs.on_background = [this] { terminal.hold(true); };
        jobs.on_foreground = [this] {
            keyboard_mode.apply();
            terminal.hold(false);
        };
        jobs.look();
    }

    void tell_person(const std::string& text)
    {
        if (terminal.fd() >= 0)
            terminal.stream(text, clock.reading());
        else
            err_elsewhere.write(text);
    }

    HostClock clock;
    BlockingCalls calls;
    Pc98 machine;
    SignalWatch signals;
    KeyboardMode keyboard_mode;
    Keyboard keyboard;
    Terminal terminal;
    ConsoleSink console;
    TerminalStreamSink out_on_terminal;
    TerminalStreamSink err_on_terminal;
    StreamSink out_elsewhere;
    StreamSink err_elsewhere;
    PosixDisk disk;
    SerialSlot slot;
    JobControl jobs;
    // The program's streams in the locale's language.
    TranslatedStream out;
    TranslatedStream translated_err;
    FlushAtKeyWait question_shown;
    WrongTurns wrong_turns;
    TranslatedStream* err = nullptr;
};

}

int run_on_host(int argc, char** argv)
{
    // The character set only: the system's error texts stay the C
    // library's own, as the program's messages expect.
    std::setlocale(LC_CTYPE, "");
    // The host's ports, before any machine: nothing is opened.
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        std::string list = port_list_text(find_serial_ports(), UucpLock::host_directory());
        std::fputs(list.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Before any thread: the look-ups set LC_MESSAGES and LANGUAGE for a
    // moment.
    const Translation translation = Translation::for_locale(Translation::catalogue_dir());
    int ending_signal = 0;
    int status = 0;
    {
        HostAttachments host(argc, argv, host_charset(), translation);
        status = host.finish(host.run_program(argc, argv), ending_signal);
    }
    if (ending_signal) {
        std::signal(ending_signal, SIG_DFL);
        std::raise(ending_signal);
        return 128 + ending_signal; // the shell's number for it, where the raise did not end us
    }
    return status;
}
