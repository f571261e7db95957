// The whole program from its start, on the virtual PC-9801: the ways a run
// can end before, during and after the transfer, and what the machine looks
// like afterwards.
#include "comm/com.h"
#include "front/run.h"
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "sim/virtual_pc.h"
#include "support/transfer_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

const std::string receive_heading(const std::string& path)
{
    // "受信：ＺAURUS to ＰC(%s)\n" on the virtual PC-9801's text stream
    return "\x8E\xF3\x90M\x81\x46\x82yAURUS to \x82oC(" + path + ")\r\n";
}
const std::string overwrite_question(const std::string& path)
{
    // "%sに上書きしてよろしいですか(Y/N)?"
    return path + "\x82\xC9\x8F\xE3\x8F\x91\x82\xAB\x82\xB5\x82\xC4\x82\xE6\x82\xEB\x82\xB5\x82\xA2\x82\xC5\x82\xB7\x82\xA9(Y/N)?";
}

std::string system_text(int error) { return std::string(strerror(error)) + "\r\n"; }

// The machine as the program found it: nothing of the run is left behind.
void expect_machine_restored(VirtualPc& pc)
{
    Pc98& machine = pc.machine();
    const auto& setup = machine.setup();
    EXPECT_EQ(machine.pic().mask(), setup.pic_mask);
    EXPECT_EQ(machine.system_port().port_c(), setup.port_c);
    EXPECT_EQ(machine.vector(vector_rs232c), Pc98::default_vector(vector_rs232c));
    EXPECT_EQ(machine.vector(vector_stop_key), Pc98::default_vector(vector_stop_key));
    EXPECT_EQ(machine.vector(vector_break), Pc98::default_vector(vector_break));
    EXPECT_EQ(port_open, 0);
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<uint16_t> keys;
    size_t memory_limit;
    std::string (*expected_out)();
    int16_t status;
    const char* file_after; // the existing file's bytes afterwards, or null
};

void PrintTo(const FailureCase& failure, std::ostream* os) { *os << failure.name; }

const char* const existing = "A:\\OLD.YDR";

const FailureCase failure_cases[] = {
    { "no memory for the buffers", { "R", existing }, {}, 1024 + 31,
        [] { return std::string("*** Not enough memory.\r\n"); }, 1, "old" },
    { "N leaves the file as it was", { "R", existing }, { 'n' }, SIZE_MAX,
        [] { return overwrite_question(existing) + "N\r\n"; }, 1, "old" },
    { "Ctrl-C's code at the question answers N", { "R", existing }, { 0x03 }, SIZE_MAX,
        [] { return overwrite_question(existing) + "N\r\n"; }, 1, "old" },
    { "a read-only file after Y", { "R", "A:\\RO.YDR" }, { 'Y' }, SIZE_MAX,
        [] { return overwrite_question("A:\\RO.YDR") + "Y\r\n*** Cannot open output \"A:\\RO.YDR\": " + system_text(EACCES) + "\r\n"; },
        1, nullptr },
    { "a missing input file", { "S", "A:\\NONE.YDR" }, {}, SIZE_MAX,
        [] { return "*** Cannot open input \"A:\\NONE.YDR\": " + system_text(ENOENT) + "\r\n"; }, 1, nullptr },
};

class RunFailureTest : public ::testing::TestWithParam<FailureCase> { };

TEST_P(RunFailureTest, EndsWithItsMessageAndStatusAndLeavesNothingBehind)
{
    const FailureCase& failure = GetParam();
    Pc98::Setup setup;
    setup.memory_limit = failure.memory_limit;
    VirtualPc pc(setup);
    pc.disk().put(existing, "old");
    pc.disk().put("A:\\RO.YDR", "ro", true);
    RunScript script { .args = failure.args };
    for (size_t i = 0; i < failure.keys.size(); ++i)
        script.keys.emplace_back(milliseconds(100 * Time(i + 1)), failure.keys[i]);

    RunResult result = pc.run_program(script);

    EXPECT_FALSE(result.stuck);
    EXPECT_EQ(result.exit_status, failure.status);
    EXPECT_EQ(result.out, failure.expected_out());
    if (failure.file_after) {
        EXPECT_EQ(pc.disk().bytes(existing), failure.file_after);
    }
    EXPECT_EQ(result.files_left_open, 0u);
    expect_machine_restored(pc);
}

INSTANTIATE_TEST_SUITE_P(Table, RunFailureTest, ::testing::ValuesIn(failure_cases),
    [](const auto& test) {
        std::string name;
        for (const char* c = test.param.name; *c; ++c)
            name += std::isalnum(uint8_t(*c)) ? *c : '_';
        return name;
    });

TEST(RunSequenceTest, OnlyYOrNAnswersTheQuestionAndYCutsTheFile)
{
    VirtualPc pc;
    pc.disk().put(existing, "old contents");
    RunScript script { .args = { "R", existing }, .keys = { { milliseconds(100), 'x' }, { milliseconds(200), '1' }, { milliseconds(300), 'y' } } };
    script.stop_presses = { seconds(2) };

    RunResult result = pc.run_program(script);

    ASSERT_FALSE(result.stuck);
    EXPECT_EQ(result.out.substr(0, overwrite_question(existing).size() + 3), overwrite_question(existing) + "Y\r\n");
    EXPECT_EQ(pc.disk().bytes(existing), "") << "cut to zero length and written anew";
    EXPECT_EQ(result.exit_status, 0);
    expect_machine_restored(pc);
}

TEST(RunSequenceTest, ARefusedPortEndsTheProgramWithNothingOpened)
{
    VirtualPc pc;
    RunResult result = pc.run([] {
        RunSettings settings { 'R', 11, "A:\\X.YDR" };
        return perform_run(&settings);
    });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "*** Couldn't initialize RS-232C port\r\n");
    EXPECT_FALSE(pc.disk().exists("A:\\X.YDR"));
    expect_machine_restored(pc);
}

TEST(RunSequenceTest, TheLargeBufferGoesToTheDirectionThatCarriesTheStream)
{
    for (char mode : { 'R', 'S' }) {
        Pc98::Setup setup;
        setup.memory_limit = 32767 + 32;
        VirtualPc pc(setup);
        pc.disk().put("A:\\IN.YDR", "");
        RunResult result = pc.run_program({ .args = { std::string(1, mode), mode == 'R' ? "A:\\NEW.YDR" : "A:\\IN.YDR", "/T32767" }, .stop_presses = { seconds(1) } });
        EXPECT_EQ(result.exit_status, 0) << mode << ": " << result.out;
        EXPECT_EQ(mode == 'R' ? rx_queue.capacity : tx_queue.capacity, mode == 'R' ? 32767 / 2 : 32767);
        EXPECT_EQ(mode == 'R' ? tx_queue.capacity : rx_queue.capacity, mode == 'R' ? 32 : 16);

        setup.memory_limit = 32767 + 31;
        VirtualPc small(setup);
        result = small.run_program({ .args = { std::string(1, mode), "A:\\IN.YDR", "/T32767" } });
        EXPECT_EQ(result.out, "*** Not enough memory.\r\n");
        EXPECT_EQ(result.exit_status, 1);
    }
}


// "異常終了", "中断", "完了" and "(%.0f秒)" as the outcome line shows them.
const std::string abnormal_end = "\x88\xD9\x8F\xED\x8FI\x97\xB9";
const std::string stopped = "\x92\x86\x92\x66";
const std::string finished = "\x8A\xAE\x97\xB9";
std::string elapsed(int seconds) { return "(" + std::to_string(seconds) + "\x95\x62)"; }

class OutcomeTest : public ::testing::Test {
protected:
    void plug_sender(std::vector<std::string> stream_files, Time start_delay = milliseconds(100))
    {
        device.start_send(std::move(stream_files), { .start_delay = start_delay });
        pc.plug(device);
    }
    VirtualPc pc;
    SimulatedDevice device;
    const std::vector<std::string> files = generate_stream_files(7, { 300, 40 });
};

TEST_F(OutcomeTest, AFinishedRunReportsItsTotalsAndItsSecondsOnOneLine)
{
    // 33 s before the device starts, 0.5 s of files and gap, then the quiet
    // wait: 40 polls 100 ms apart.
    plug_sender(files, seconds(33));
    RunResult result = pc.run_program({ .args = { "R", "A:\\B.YDR" } });

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, receive_heading("A:\\B.YDR") + totals_text(340, 2) + finished + elapsed(37) + "\r\n");
    EXPECT_EQ(pc.disk().bytes("A:\\B.YDR"), join_stream(files));
    EXPECT_EQ(pc.screen().row(1), totals_text(340, 2) + finished + elapsed(37));
    EXPECT_EQ(result.files_left_open, 0u);
    expect_machine_restored(pc);
}

TEST_F(OutcomeTest, ATransferErrorEndsAbnormallyWithoutTime)
{
    plug_sender({ "XORUN   HED\x1A" });
    RunResult result = pc.run_program({ .args = { "R", "A:\\B.YDR" } });

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, receive_heading("A:\\B.YDR") + "*** Illegal data format.\r\n" + abnormal_end + "\r\n");
    EXPECT_EQ(pc.disk().bytes("A:\\B.YDR"), "");
    expect_machine_restored(pc);
}

TEST_F(OutcomeTest, StopOrCtrlCDuringTheTransferStopsIt)
{
    for (bool use_break : { false, true }) {
        VirtualPc stop_pc;
        SimulatedDevice sender;
        sender.start_send(files);
        stop_pc.plug(sender);
        RunScript script { .args = { "R", "A:\\B.YDR" } };
        (use_break ? script.break_presses : script.stop_presses).push_back(milliseconds(120));

        RunResult result = stop_pc.run_program(script);

        EXPECT_EQ(result.exit_status, 0) << use_break;
        EXPECT_FALSE(result.broke_out);
        std::string kept = stop_pc.disk().bytes("A:\\B.YDR");
        EXPECT_FALSE(kept.empty());
        EXPECT_EQ(join_stream(files).substr(0, kept.size()), kept);
        EXPECT_EQ(result.out, receive_heading("A:\\B.YDR") + totals_text(long(kept.size()), 0) + stopped + elapsed(0) + "\r\n");
        expect_machine_restored(stop_pc);
    }
}

TEST_F(OutcomeTest, StopBeforeTheTransferNeverCountsAndStopInItsLastWaitDoes)
{
    auto run = [this](VirtualPc& machine, SimulatedDevice& sender, std::vector<Time> stops) {
        machine.disk().put("A:\\B.YDR", "old");
        sender.start_send(files);
        machine.plug(sender);
        return machine.run_program({ .args = { "R", "A:\\B.YDR" }, .keys = { { seconds(1), 'y' } }, .stop_presses = stops });
    };
    // A first run tells when the run ends; the machine is deterministic, so
    // a press 50 ms before comes in the quiet wait's last 100 ms wait.
    SimulatedDevice first_sender;
    RunResult first = run(pc, first_sender, {});
    ASSERT_EQ(first.exit_status, 0);

    VirtualPc stopped_pc;
    SimulatedDevice sender;
    RunResult result = run(stopped_pc, sender, { milliseconds(500), first.ended_at - milliseconds(50) });

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(stopped_pc.disk().bytes("A:\\B.YDR"), join_stream(files));
    EXPECT_NEAR(double(result.ended_at), double(first.ended_at), double(milliseconds(1))) << "the press in the last wait ends nothing early";
    EXPECT_NE(result.out.find(totals_text(340, 2) + stopped), std::string::npos) << result.out;
    EXPECT_NE(first.out.find(totals_text(340, 2) + finished), std::string::npos) << first.out;
}

TEST_F(OutcomeTest, CtrlCAtTheQuestionAnswersNAndEndsNothingElse)
{
    pc.disk().put("A:\\B.YDR", "old");
    plug_sender(files);
    RunResult result = pc.run_program({ .args = { "R", "A:\\B.YDR" }, .break_presses = { milliseconds(50) } });

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_FALSE(result.broke_out);
    EXPECT_EQ(result.out, overwrite_question("A:\\B.YDR") + "N\r\n");
    EXPECT_EQ(pc.disk().bytes("A:\\B.YDR"), "old");
    expect_machine_restored(pc);
}

// Ctrl-C pressed while the backup file is being opened for writing.
class CtrlCWhileOpening final : public Disk {
public:
    CtrlCWhileOpening(Disk& disk, Pc98& machine)
        : m_disk(disk)
        , m_machine(machine)
    {
    }
    std::unique_ptr<DiskFile> open(const std::string& path, bool for_writing, int& error) override
    {
        if (for_writing)
            m_machine.press_break();
        return m_disk.open(path, for_writing, error);
    }

private:
    Disk& m_disk;
    Pc98& m_machine;
};

// The press comes after the port opened and before the transfer: it is
// not lost, and the transfer starts stopped.
TEST_F(OutcomeTest, CtrlCWhileTheFileOpensStopsTheTransferAtItsStart)
{
    plug_sender(files);
    CtrlCWhileOpening disk(pc.disk(), pc.machine());
    pc.machine().attach_disk(&disk);
    RunResult result = pc.run_program({ .args = { "R", "A:\\B.YDR" } });

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(result.broke_out);
    EXPECT_EQ(result.out, receive_heading("A:\\B.YDR") + totals_text(0, 0) + stopped + elapsed(0) + "\r\n");
    EXPECT_EQ(pc.disk().bytes("A:\\B.YDR"), "");
    expect_machine_restored(pc);
}

TEST_F(OutcomeTest, AFailedCloseAfterAReceiveRunIsNoSuccess)
{
    plug_sender(files);
    pc.disk().put("A:\\B.YDR", "");
    pc.disk().entry("A:\\B.YDR").close_fails = true;
    RunResult result = pc.run_program({ .args = { "R", "A:\\B.YDR" }, .keys = { { milliseconds(10), 'Y' } } });

    EXPECT_EQ(result.exit_status, 255);
    std::string close_message = "*** Cannot close \"A:\\B.YDR\": " + system_text(EIO) + "\r\n";
    ASSERT_GE(result.out.size(), close_message.size());
    EXPECT_EQ(result.out.substr(result.out.size() - close_message.size()), close_message);
    EXPECT_NE(result.out.find(totals_text(340, 2) + finished), std::string::npos);
    expect_machine_restored(pc);
}

TEST_F(OutcomeTest, AFailedCloseAfterASendRunKeepsItsStatus)
{
    SimulatedDevice receiver;
    receiver.start_receive();
    pc.plug(receiver);
    pc.disk().put("A:\\B.YDR", join_stream(files));
    pc.disk().entry("A:\\B.YDR").close_fails = true;
    RunResult result = pc.run_program({ .args = { "S", "A:\\B.YDR" } });
    // The file was only read: a failed close loses nothing.
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(receiver.stored_files(), files);
}

TEST(RoundTripTest, WhatDeviceASentDeviceBGetsBackThroughTheProgramsStart)
{
    Pc98::Setup setup;
    setup.date = { 2001, 3, 4 };
    VirtualPc pc(setup);
    auto sent_files = generate_stream_files(42, { 2000, 500, 12, 9000 });
    SimulatedDevice a;
    a.start_send(sent_files);
    pc.plug(a);
    RunResult received = pc.run_program({ .args = { "R" } });
    ASSERT_EQ(received.exit_status, 0) << received.out;
    EXPECT_EQ(pc.disk().bytes("Z010304.YDR"), join_stream(sent_files));

    SimulatedDevice b;
    b.start_receive();
    pc.plug(b);
    RunResult sent = pc.run_program({ .args = { "S", "Z010304.YDR" } });
    ASSERT_EQ(sent.exit_status, 0) << sent.out;
    EXPECT_EQ(b.stored_files(), sent_files);
    EXPECT_EQ(b.lost_bytes(), 0u);
    EXPECT_TRUE(b.problems().empty());
    expect_machine_restored(pc);
}

}
