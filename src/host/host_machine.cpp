#include "host/host_machine.h"

#include "front/program.h"
#include "host/blocking_calls.h"
#include "host/host_clock.h"
#include "host/host_conventions.h"
#include "host/host_message.h"
#include "host/job_control.h"
#include "host/keyboard.h"
#include "host/posix_disk.h"
#include "host/serial_slot.h"
#include "host/signals.h"
#include "host/stream_sink.h"
#include "host/terminal.h"
#include "host/text_codec.h"
#include "machine/pc98.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>
#include <vector>

int run_on_host(int argc, char** argv)
{
    // The character set only: the system's error texts stay the C
    // library's own, as the program's messages expect.
    std::setlocale(LC_CTYPE, "");
    std::string charset = host_charset();
    int ending_signal = 0;
    int status = 0;
    {
        HostClock clock;
        BlockingCalls calls(clock);
        Pc98::Setup setup;
        setup.conventions = host_conventions(is_shift_jis(charset));
        Pc98 machine(setup, clock);

        SignalWatch signals(machine);
        KeyboardMode keyboard_mode(STDIN_FILENO);
        Keyboard keyboard(STDIN_FILENO, machine);
        Terminal terminal(Terminal::open_controlling(), charset);
        ConsoleSink console(terminal, clock);
        TerminalStreamSink out_on_terminal(terminal, clock);
        TerminalStreamSink err_on_terminal(terminal, clock);
        StreamSink out_elsewhere(STDOUT_FILENO, charset, &calls);
        StreamSink err_elsewhere(STDERR_FILENO, charset, &calls);
        // Paths and names the user typed are in the locale's set already.
        const std::vector<std::string> typed(argv + std::min(argc, 1), argv + argc);
        terminal.keep_as_typed(typed);
        out_elsewhere.keep_as_typed(typed);
        err_elsewhere.keep_as_typed(typed);
        PosixDisk disk(&calls);
        SerialSlot slot(machine, clock);
        JobControl jobs(terminal.fd());

        // The device is told to hold first, so that nothing piles up in
        // the tty while the job is stopped.
        signals.before_stop = [&] {
            if (SerialDevice* device = slot.device())
                device->suspend();
            terminal.flush(seconds(1));
            keyboard_mode.restore();
        };
        signals.after_continue = [&] {
            if (SerialDevice* device = slot.device())
                device->resume();
            jobs.look();
        };
        signals.blocked_since = [&] { return calls.blocked_since(); };
        keyboard.foreground_again = [&] { jobs.look(); };
        // The terminal's modes and the screen belong to the foreground job.
        jobs.on_background = [&] { terminal.hold(true); };
        jobs.on_foreground = [&] {
            keyboard_mode.apply();
            terminal.hold(false);
        };
        jobs.look();
        clock.add(jobs);
        clock.add(signals);
        clock.add(keyboard);
        clock.add(terminal);

        machine.attach_console(&console);
        machine.attach_stdout(terminal.is_same_terminal(STDOUT_FILENO) ? static_cast<ByteSink*>(&out_on_terminal) : &out_elsewhere);
        ByteSink* err = terminal.is_same_terminal(STDERR_FILENO) ? static_cast<ByteSink*>(&err_on_terminal) : &err_elsewhere;
        machine.attach_stderr(err);
        machine.attach_disk(&disk);
        machine.attach_serial_slot(&slot);
        // The device opened, and a device that holds the transfer, are told
        // where a person sees it, never on the program's standard output.
        auto tell_person = [&](const std::string& text) {
            if (terminal.fd() >= 0)
                terminal.stream(text, clock.reading());
            else
                err_elsewhere.write(text);
        };
        slot.notice = [&](const std::string& text) { tell_person(program_message(text) + "\n"); };
        slot.tell = [&](const std::string& note) { tell_person("\n" + program_message(note) + "\n"); };
        machine.program_starts();
        program_startup_state();
        calls.serve(&machine);
        bool ended_by_itself = false;
        try {
            status = talvek_main(argc, argv);
            ended_by_itself = true;
        } catch (const ProgramEnded& ended) {
            status = ended.status;
            ended_by_itself = true;
        } catch (const HostSignalExit& exit) {
            ending_signal = exit.signal;
            status = 128 + exit.signal;
        } catch (const std::exception& failure) {
            print_program_message(failure.what());
            status = 255;
        }
        calls.serve(nullptr);
        if (ended_by_itself)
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
        slot.detach();
        // After the program's own message that the port cannot be had.
        if (!slot.open_hint().empty())
            err->write(program_message(slot.open_hint()) + "\n");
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
        out_elsewhere.finish();
        err_elsewhere.finish();
        terminal.finish();
        keyboard_mode.restore();
        clock.remove(terminal);
        clock.remove(keyboard);
        clock.remove(signals);
        clock.remove(jobs);
    }
    if (ending_signal) {
        std::signal(ending_signal, SIG_DFL);
        std::raise(ending_signal);
        return 128 + ending_signal; // the shell's number for it, where the raise did not end us
    }
    return status;
}
