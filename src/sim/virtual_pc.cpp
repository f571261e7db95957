#include "sim/virtual_pc.h"

#include "front/program.h"

namespace {

// Collects a stream's bytes, and shows them on the screen unless the
// stream is redirected.
class CaptureSink final : public ByteSink {
public:
    CaptureSink(std::string& bytes, Screen* screen)
        : m_bytes(bytes)
        , m_screen(screen)
    {
    }
    void write(std::string_view bytes) override
    {
        m_bytes.append(bytes);
        if (m_screen)
            m_screen->write(bytes);
    }

private:
    std::string& m_bytes;
    Screen* m_screen;
};

}

VirtualPc::VirtualPc(const Pc98::Setup& setup, Clock* clock)
    : m_machine(setup, clock ? *clock : m_clock)
{
    m_machine.attach_disk(&m_disk);
}

VirtualPc::~VirtualPc() = default;

RunResult VirtualPc::run(const std::function<int16_t()>& body, const RunScript& script)
{
    RunResult result;
    CaptureSink console(result.console, &m_screen);
    CaptureSink out(result.out, script.stdout_redirected ? nullptr : &m_screen);
    CaptureSink err(result.err, &m_screen);
    // Console text no one keeps goes straight to the screen.
    m_machine.attach_console(script.keep_console ? static_cast<ByteSink*>(&console) : &m_screen);
    m_machine.attach_stdout(&out);
    m_machine.attach_stderr(&err);
    m_machine.make_current();
    m_machine.program_starts();

    auto& scheduler = m_machine.scheduler();
    for (auto [at, code] : script.keys)
        scheduler.after(at, [this, code = code] { m_machine.type_key(code); });
    for (Time at : script.stop_presses)
        scheduler.after(at, [this] { m_machine.press_stop(); });
    for (Time at : script.break_presses)
        scheduler.after(at, [this] { m_machine.press_break(); });

    program_startup_state();
    try {
        result.exit_status = body();
    } catch (const ProgramEnded& ended) {
        result.exit_status = ended.status;
    } catch (const MachineStuck&) {
        result.stuck = true;
    }
    result.broke_out = m_machine.ended_by_break();
    result.ended_at = m_machine.now();
    if (!result.stuck)
        m_machine.let_the_usart_finish();
    result.files_left_open = m_machine.program_ended();
    m_machine.attach_console(nullptr);
    m_machine.attach_stdout(nullptr);
    m_machine.attach_stderr(nullptr);
    return result;
}

RunResult VirtualPc::run_program(const RunScript& script)
{
    return run(
        [&script] {
            std::vector<std::string> words { "TALVEK" };
            words.insert(words.end(), script.args.begin(), script.args.end());
            std::vector<char*> argv;
            for (auto& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            return talvek_main(int(words.size()), argv.data());
        },
        script);
}
