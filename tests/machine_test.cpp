// The virtual PC-9801 itself: the interrupt flag, time, the text streams,
// the screen, memory and files.
#include "machine/last_text.h"
#include "machine/ring_queue.h"
#include "machine/scheduler.h"
#include "sim/memory_disk.h"
#include "sim/virtual_pc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

int handler_calls = 0;
bool flag_seen_in_handler = true;
void counting_handler()
{
    ++handler_calls;
    flag_seen_in_handler = Pc98::current().interrupt_flag();
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        handler_calls = 0;
        flag_seen_in_handler = true;
    }
    VirtualPc pc;
};

TEST_F(MachineTest, InterruptFlagSectionsNestAndAPendingInterruptWaitsForTheOuterRestore)
{
    pc.run([this] {
        vector_set(vector_stop_key, counting_handler);
        uint16_t outer = interrupts_save_disable();
        EXPECT_EQ(outer, 1);
        pc.machine().press_stop();
        port_read(0x32);
        uint16_t inner = interrupts_save_disable();
        EXPECT_EQ(inner, 0);
        port_read(0x32);
        interrupts_restore(inner);
        port_read(0x32);
        EXPECT_EQ(handler_calls, 0) << "taken while the flag was clear";
        interrupts_restore(outer);
        EXPECT_EQ(handler_calls, 1) << "not taken at the restore that set the flag";
        EXPECT_FALSE(flag_seen_in_handler) << "a handler runs with the flag clear";
        EXPECT_TRUE(pc.machine().interrupt_flag()) << "the return from the handler sets it again";
        vector_set(vector_stop_key, Pc98::default_vector(vector_stop_key));
        return int16_t(0);
    });
}

TEST_F(MachineTest, PlainDisableHoldsInterruptsUntilEnable)
{
    pc.run([this] {
        vector_set(vector_stop_key, counting_handler);
        interrupts_disable();
        pc.machine().press_stop();
        wait_ms(10);
        EXPECT_EQ(handler_calls, 0);
        interrupts_enable();
        EXPECT_EQ(handler_calls, 1);
        return int16_t(0);
    });
}

TEST_F(MachineTest, VirtualTimeMovesOnlyAsTheMachineRuns)
{
    RunResult result = pc.run([] {
        int32_t start = clock_seconds();
        wait_ms(2500);
        EXPECT_EQ(clock_seconds() - start, 2);
        return int16_t(7);
    });
    EXPECT_EQ(result.exit_status, 7);
    EXPECT_GE(result.ended_at, milliseconds(2500));
    EXPECT_LT(result.ended_at, milliseconds(2510));
}

TEST_F(MachineTest, AProgramThatWaitsForNothingIsReportedStuck)
{
    Pc98::Setup setup;
    VirtualPc idle_pc(setup);
    RunResult result = idle_pc.run([] { return int16_t(key_read()); });
    EXPECT_TRUE(result.stuck);
}

TEST_F(MachineTest, KeysComeAtTheirMomentsAndExitReturnsToTheHarness)
{
    RunResult result = pc.run(
        []() -> int16_t {
            uint16_t first = key_read();
            int32_t at = clock_seconds();
            program_exit(int16_t(first + (at - 12 * 3600) * 1000));
        },
        { .keys = { { seconds(3), 'y' } } });
    EXPECT_EQ(result.exit_status, 'y' + 3000);
}

TEST_F(MachineTest, StandardStreamsAreTextStreamsAndShareTheScreenWithTheConsole)
{
    RunResult result = pc.run([] {
        stdout_printf("one\ntwo");
        console_write("\rTWO\r");
        stderr_printf("!\n");
        return int16_t(0);
    });
    EXPECT_EQ(result.out, "one\r\ntwo");
    EXPECT_EQ(result.err, "!\r\n");
    EXPECT_EQ(result.console, "\rTWO\r");
    EXPECT_EQ(pc.screen().text(), (std::vector<std::string> { "one", "!WO" }));
}

TEST_F(MachineTest, ConsoleTextNotKeptStillReachesTheScreen)
{
    RunResult result = pc.run(
        [] {
            console_write("\rkept on screen only");
            return int16_t(0);
        },
        { .keep_console = false });
    EXPECT_EQ(result.console, "");
    EXPECT_EQ(pc.screen().text(), (std::vector<std::string> { "kept on screen only" }));
}

TEST(ScreenTest, CarriageReturnKeepsWhatStandsAndDoubleByteCharactersTakeTwoColumns)
{
    Screen screen;
    screen.write("\r\x82\xA0\x82\xA2 end");  // two kana, then " end"
    EXPECT_EQ(screen.cursor_column(), 8);
    screen.write("\rxy");
    EXPECT_EQ(screen.row(0), "xy\x82\xA2 end");
    screen.write(std::string(80, '-'));
    EXPECT_EQ(screen.cursor_row(), 1) << "80 columns";
}

// Runs of one-cell characters go in whole: the same screen as one byte at
// a time, across row ends, the scroll at the bottom, a double-byte
// character that does not fit the last column, and controls inside runs.
TEST(ScreenTest, AWholeWriteShowsWhatItsBytesOneByOneShow)
{
    std::string text = std::string(78, 'a') + "bcdef\r\n" + "x\by\az" + std::string(79, '-') + "\x82\xA0" + "tail";
    for (int row = 0; row < 30; ++row)
        text += "row " + std::to_string(row) + std::string(size_t(row * 7 % 90), '=') + "\n\xB1\xB2";
    Screen whole;
    whole.write(text);
    Screen bytewise;
    for (char c : text)
        bytewise.write(std::string_view(&c, 1));
    EXPECT_EQ(whole.text(), bytewise.text());
    EXPECT_EQ(whole.cursor_row(), bytewise.cursor_row());
    EXPECT_EQ(whole.cursor_column(), bytewise.cursor_column());
    EXPECT_EQ(whole.row(23), "\xB1\xB2row 29" + std::string(23, '=')) << "scrolled up";
    EXPECT_EQ(whole.row(24), "\xB1\xB2");
}

// The status line's short writes: texts of 8 to 16 bytes of one-cell
// characters go in two words at a time, so every byte class about their
// test's bounds (controls, kana, lead bytes, the rest of 0x80 to 0xFF),
// and texts that reach the row's end, show as one byte at a time shows them.
TEST(ScreenTest, ShortWritesShowWhatTheirBytesOneByOneShow)
{
    const std::string edges = "\x1F\x20\x7E\x7F\x80\x81\x9F\xA0\xDF\xE0\xFC\xFD\xFF\r\n\b\a\x00";
    Screen whole;
    Screen bytewise;
    auto write_both = [&](const std::string& text, bool compare_cells = true) {
        whole.write(text);
        for (char c : text)
            bytewise.write(std::string_view(&c, 1));
        if (compare_cells) {
            ASSERT_EQ(whole.text(), bytewise.text()) << testing::PrintToString(text);
        }
        ASSERT_EQ(whole.cursor_row(), bytewise.cursor_row());
        ASSERT_EQ(whole.cursor_column(), bytewise.cursor_column()) << testing::PrintToString(text);
    };
    for (size_t size = 7; size <= 17; ++size) {
        for (size_t at = 0; at < size; ++at) {
            for (char odd : edges) {
                std::string text(size, char('0' + size % 10));
                text[at] = odd;
                write_both(text);
                // Over the same cells, where the row has room.
                write_both("\r" + std::string(size, '\xB1'), false);
            }
        }
    }
    // To the row's last column and just short of it.
    for (int short_of = 0; short_of < 3; ++short_of) {
        write_both("\r\n" + std::string(size_t(63 + short_of), '-'));
        write_both("0123456789abcdef");
    }
}

// Short texts kept in place and long ones apart: either way only the very
// same bytes are the same text.
TEST(LastTextTest, OnlyTheSameBytesAreTheSameText)
{
    LastText last;
    EXPECT_TRUE(last.same("")) << "nothing written yet";
    std::string long_text(300, 'x');
    for (const std::string& text : { std::string("\r"), std::string(96, 'a'), std::string(97, 'a'), long_text }) {
        last.take(text);
        EXPECT_TRUE(last.same(text)) << text.size();
        std::string other = text;
        other.back() = '!';
        EXPECT_FALSE(last.same(other)) << text.size();
        EXPECT_FALSE(last.same(text + "!")) << text.size();
        EXPECT_FALSE(last.same(""));
    }
    last.take("\r");
    EXPECT_TRUE(last.same("\r")) << "a short text after a long one";
    EXPECT_FALSE(last.same("\n"));
    last.clear();
    EXPECT_TRUE(last.same(""));
}

// Events run in time order, and those due at the same time in the order
// they were scheduled, however they were put in (as the latest, as the
// next, between others, after a cancel) and while the queue wraps round its
// end and grows. Checked against a plain list of what is pending.
TEST(SchedulerTest, RunsEventsInTimeOrderAndSameTimesInTheOrderScheduled)
{
    struct Pending {
        Time when;
        int label;
        Scheduler::EventId id;
    };
    Scheduler scheduler;
    std::vector<Pending> model;
    std::vector<int> ran, expected;
    int next_label = 0;
    uint32_t seed = 12345;
    auto random = [&seed](uint32_t n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 40; ++round) {
        // Latest, next, equal and in-between times; some rounds add more
        // than the queue holds.
        int count = 1 + int(random(round % 5 == 0 ? 30 : 6));
        for (int i = 0; i < count; ++i) {
            Time when = scheduler.now() + Time(random(4) == 0 ? 1000 + i : random(8) * 100);
            int label = next_label++;
            model.push_back({ when, label, scheduler.at(when, [&ran, label] { ran.push_back(label); }) });
        }
        if (!model.empty() && random(3) == 0) {
            size_t victim = random(uint32_t(model.size()));
            scheduler.cancel(model[victim].id);
            model.erase(model.begin() + long(victim));
        }
        std::stable_sort(model.begin(), model.end(), [](const Pending& a, const Pending& b) { return a.when < b.when; });
        ASSERT_EQ(scheduler.next_time().value_or(-1), model.empty() ? -1 : model.front().when);
        Time until = scheduler.now() + Time(random(6) * 100);
        while (!model.empty() && model.front().when <= until) {
            expected.push_back(model.front().label);
            model.erase(model.begin());
        }
        scheduler.advance_to(until);
        ASSERT_EQ(ran, expected) << "round " << round;
    }
    EXPECT_GT(next_label, 150);
}

// An action runs with what it captured, however it is held: in place as one
// word, as two, as bytes with padding, or on the heap. One on the heap is
// freed once it ran (also when it threw), when it is cancelled, and when it
// is still pending as the scheduler goes.
TEST(SchedulerTest, ActionsRunWithTheirCapturesAndHeapOnesAreFreedOnEveryWayOut)
{
    std::vector<std::string> ran;
    {
        Scheduler scheduler;
        auto* log = &ran;
        int64_t second = 7;
        char small = 'c';
        std::string big = "on the heap";
        scheduler.at(10, [log] { log->push_back("one word"); });
        scheduler.at(20, [log, second] { log->push_back("two words " + std::to_string(second)); });
        scheduler.at(30, [log, small] { log->push_back(std::string("padded ") + small); });
        scheduler.at(40, [log, big] { log->push_back(big); });
        scheduler.advance_to(50);
    }
    EXPECT_EQ(ran, (std::vector<std::string> { "one word", "two words 7", "padded c", "on the heap" }));

    auto token = std::make_shared<int>(0);
    {
        Scheduler scheduler;
        scheduler.at(10, [token] { });
        Scheduler::EventId cancelled = scheduler.at(20, [token] { });
        scheduler.at(30, [token] { throw std::runtime_error("action failed"); });
        scheduler.at(40, [token] { });
        EXPECT_EQ(token.use_count(), 5);
        scheduler.advance_to(10);
        EXPECT_EQ(token.use_count(), 4) << "ran";
        scheduler.cancel(cancelled);
        EXPECT_EQ(token.use_count(), 3) << "cancelled";
        EXPECT_THROW(scheduler.advance_to(30), std::runtime_error);
        EXPECT_EQ(token.use_count(), 2) << "threw";
    }
    EXPECT_EQ(token.use_count(), 1) << "pending as the scheduler went";
}

// The queue of characters on the wire and in the device's buffer: first in,
// first out while it wraps round its end, and while it grows with its items
// wrapped (the copy must take them from the oldest on).
TEST(RingQueueTest, KeepsTheOrderAcrossItsEndAndWhileItGrows)
{
    RingQueue<std::string> queue;
    std::vector<std::string> out;
    int next = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 7 + round * 5; ++i)
            queue.push_back(std::to_string(next++));
        for (int i = 0; i < 6; ++i) {
            out.push_back(queue.front());
            queue.pop_front();
        }
    }
    EXPECT_EQ(queue.size(), size_t(next) - out.size());
    while (!queue.empty()) {
        out.push_back(queue.front());
        queue.pop_front();
    }
    ASSERT_EQ(out.size(), size_t(next));
    for (int i = 0; i < next; ++i)
        EXPECT_EQ(out[size_t(i)], std::to_string(i));
}

TEST_F(MachineTest, MemoryBlocksStopAtTheLimit)
{
    Pc98::Setup setup;
    setup.memory_limit = 1000;
    VirtualPc small(setup);
    small.run([] {
        EXPECT_NE(memory_alloc(600), nullptr);
        EXPECT_EQ(memory_alloc(600), nullptr);
        EXPECT_NE(memory_alloc(400), nullptr);
        return int16_t(0);
    });
    EXPECT_EQ(small.machine().memory_in_use(), 0u) << "freed when the program ends";
}

// The memory disk's files go a byte at a time through a window they lend:
// what was written is on the disk for any look at it, the free space holds
// for every open file together, and a read failure or a writer's new bytes
// set while a file is read take effect at their byte.
TEST(MemoryDiskTest, BytesWrittenAndReadOneByOneAreOnTheDiskAtEveryLook)
{
    MemoryDisk disk;
    int error = 0;
    auto a = disk.open("A", true, error);
    auto b = disk.open("B", true, error);
    ASSERT_TRUE(a && b);
    std::string expected_a;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(a->put(uint8_t('a' + i % 26)), 0);
        expected_a += char('a' + i % 26);
    }
    EXPECT_EQ(disk.bytes("A"), expected_a);
    int64_t position = 0;
    EXPECT_EQ(a->tell(position), 0);
    EXPECT_EQ(position, 5000);
    // Overwritten from the start, then written on past the end.
    ASSERT_EQ(a->seek(0, false), 0);
    for (int i = 0; i < 5002; ++i)
        ASSERT_EQ(a->put('x'), 0);
    EXPECT_EQ(disk.bytes("A"), std::string(5002, 'x'));

    // Two files filling the last free bytes in turn: the one that finds
    // none left fails, whichever it is.
    disk.set_free_space(7);
    int written = 0;
    for (int i = 0; i < 10; ++i) {
        if ((i % 2 ? b : a)->put('f') == 0)
            ++written;
        else
            EXPECT_GE(i, 7);
    }
    EXPECT_EQ(written, 7);
    EXPECT_EQ(disk.bytes("A").size() + disk.bytes("B").size(), 5002u + 7u);
    EXPECT_EQ(a->put('g'), ENOSPC);
    EXPECT_EQ(a->close(), 0);
    EXPECT_EQ(b->close(), 0);

    disk.set_free_space(SIZE_MAX);
    disk.put("R", std::string(100, 'r'));
    auto reader = disk.open("R", false, error);
    auto writer = disk.open("W", true, error);
    auto appender_target = disk.open("R2", true, error);
    ASSERT_TRUE(reader && writer && appender_target);
    uint8_t byte = 0;
    bool end = false;
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(reader->get(byte, end), 0);
    disk.entry("R").read_fails_at = 50;
    int read = 40;
    while (reader->get(byte, end) == 0 && !end)
        ++read;
    EXPECT_EQ(read, 50);
    EXPECT_EQ(reader->get(byte, end), EIO);
    EXPECT_EQ(reader->close(), 0);

    // A reader at the end of a file that another file then writes to.
    ASSERT_EQ(appender_target->put('1'), 0);
    auto follower = disk.open("R2", false, error);
    ASSERT_TRUE(follower);
    ASSERT_EQ(follower->get(byte, end), 0);
    EXPECT_EQ(byte, '1');
    ASSERT_EQ(follower->get(byte, end), 0);
    EXPECT_TRUE(end);
    ASSERT_EQ(appender_target->put('2'), 0);
    ASSERT_EQ(appender_target->put('3'), 0);
    ASSERT_EQ(follower->get(byte, end), 0);
    EXPECT_FALSE(end);
    EXPECT_EQ(byte, '2');
    ASSERT_EQ(follower->get(byte, end), 0);
    EXPECT_EQ(byte, '3');
    EXPECT_EQ(writer->close(), 0);
    EXPECT_EQ(appender_target->close(), 0);
    EXPECT_EQ(follower->close(), 0);
    EXPECT_EQ(disk.open_files(), 0u);
}

TEST_F(MachineTest, FilesAreBinaryAndFailuresCarryTheSystemsText)
{
    pc.disk().put("A:\\IN.DAT", std::string("\x1A\r\n\x00", 4));
    pc.disk().put("A:\\RO.DAT", "x", true);
    pc.disk().set_free_space(2);
    RunResult result = pc.run([] {
        MachineFile* in = file_open("A:\\IN.DAT", "rb");
        EXPECT_EQ(file_seek_end(in), 0);
        EXPECT_EQ(file_tell(in), 4);
        file_seek_start(in);
        std::string read;
        for (int16_t c; (c = file_getc(in)) != file_eof;)
            read += char(c);
        EXPECT_EQ(read, std::string("\x1A\r\n\x00", 4));
        EXPECT_EQ(file_error(in), 0);
        file_close(in);

        EXPECT_EQ(file_open("A:\\NONE.DAT", "rb"), nullptr);
        stdout_printf("%s", error_text());
        EXPECT_EQ(file_open("A:\\RO.DAT", "wb"), nullptr);
        stdout_printf("%s", error_text());

        MachineFile* out = file_open("A:\\OUT.DAT", "wb");
        EXPECT_EQ(file_putc('a', out), 'a');
        EXPECT_EQ(file_putc('\n', out), '\n');
        EXPECT_EQ(file_putc('c', out), file_eof);
        EXPECT_NE(file_error(out), 0);
        stdout_printf("%s", error_text());
        return file_close(out);
    });
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(pc.disk().bytes("A:\\OUT.DAT"), "a\n");
    EXPECT_EQ(result.out, std::string(strerror(ENOENT)) + "\r\n" + strerror(EACCES) + "\r\n" + strerror(ENOSPC) + "\r\n");
    EXPECT_EQ(result.files_left_open, 0u);
}

}

namespace {

// Polls that only touch the interrupt flag may still be taking entries from
// a queue: with nothing scheduled they are not a program waiting forever.
TEST(IdleTest, QuietServicesWithNothingScheduledAreNotTakenForAStuckProgram)
{
    VirtualPc pc;
    RunResult result = pc.run([] {
        for (int i = 0; i < 5000; ++i)
            interrupts_restore(interrupts_save_disable());
        return int16_t(3);
    });
    EXPECT_FALSE(result.stuck);
    EXPECT_EQ(result.exit_status, 3);
}

}

namespace {

// A real clock that only moves when the machine waits, and notes after how
// many services it waited first and until when.
class FirstWaitClock final : public Clock {
public:
    bool is_virtual() const override { return false; }
    Time now() override { return time; }
    void wait(Time deadline) override
    {
        if (!waited) {
            waited = true;
            deadline_asked = deadline;
            services_before = machine->services_entered();
        }
        time = deadline > time ? deadline : time + microseconds(10);
    }
    Pc98* machine = nullptr;
    Time time = 0;
    bool waited = false;
    Time deadline_asked = 0;
    uint64_t services_before = 0;
};

// Under a real clock a poll loop seen three times waits for the machine's
// next event at once, as the virtual clock jumps to it. With nothing
// scheduled it may be taking entries from a queue: it waits without a
// deadline only at the 32nd quiet service, as before.
TEST(RealClockIdleTest, APollLoopWaitsForTheNextEventOnceSeenThreeTimes)
{
    struct Case {
        bool event_scheduled;
        uint64_t services_before_the_wait;
        Time deadline;
    };
    for (const Case& c : { Case { true, 8, milliseconds(5) }, Case { false, 32, -1 } }) {
        FirstWaitClock clock;
        Pc98 machine(Pc98::Setup {}, clock);
        clock.machine = &machine;
        machine.make_current();
        machine.program_starts();
        if (c.event_scheduled)
            machine.scheduler().at(milliseconds(5), [] {});
        uint64_t start = machine.services_entered();
        for (int polls = 0; !clock.waited && polls < 100; ++polls)
            interrupts_restore(interrupts_save_disable());
        ASSERT_TRUE(clock.waited) << "event scheduled: " << c.event_scheduled;
        EXPECT_EQ(clock.services_before - start, c.services_before_the_wait) << "event scheduled: " << c.event_scheduled;
        EXPECT_EQ(clock.deadline_asked, c.deadline) << "event scheduled: " << c.event_scheduled;
    }
}

}

namespace {

// A real clock whose press-th reading presses STOP, as the serial slot does
// at a look once the host's line has died: after that the source has
// nothing more to wake a wait with. It notes every wait made while the
// press was not taken yet (the machine would sleep there for ever).
class PressingClock final : public Clock {
public:
    bool is_virtual() const override { return false; }
    Time now() override
    {
        if (++readings == press_at)
            machine->press_stop();
        return time;
    }
    void wait(Time) override
    {
        if (readings >= press_at && stops_taken == 0)
            ++waits_with_stop_pending;
        time += microseconds(10);
    }
    Pc98* machine = nullptr;
    int press_at = 0;
    int readings = 0;
    Time time = 0;
    int waits_with_stop_pending = 0;
    static inline int stops_taken = 0;
};

// Under a real clock a STOP pressed at the reading that ends a run of quiet
// services (at the 32nd, with nothing scheduled; at a checkpoint, with an
// event to wait for) is taken before the machine waits: the wait would
// have nothing left to end it. Every reading of the first runs in turn.
TEST(RealClockIdleTest, AStopPressedAtTheReadingBeforeAnIdleIsTakenWithoutAWait)
{
    for (bool event_scheduled : { false, true }) {
        for (int press_at = 1; press_at <= 8; ++press_at) {
            PressingClock clock;
            Pc98 machine(Pc98::Setup {}, clock);
            clock.machine = &machine;
            clock.press_at = press_at;
            PressingClock::stops_taken = 0;
            machine.make_current();
            machine.program_starts();
            machine.set_vector(vector_stop_key, [] { ++PressingClock::stops_taken; });
            if (event_scheduled)
                machine.scheduler().at(seconds(1), [] {});
            for (int polls = 0; PressingClock::stops_taken == 0 && polls < 200; ++polls)
                interrupts_restore(interrupts_save_disable());
            EXPECT_EQ(PressingClock::stops_taken, 1) << "event " << event_scheduled << ", reading " << press_at;
            EXPECT_EQ(clock.waits_with_stop_pending, 0) << "event " << event_scheduled << ", reading " << press_at;
        }
    }
}

}

namespace {

// Without a machine made current the services refuse with a logic_error,
// the ones every character passes (which do not look) as well, and also
// after a machine has come and gone. Each is called past the quiet
// services' checkpoints and the idle jump's count, which a refusal must
// not reach.
TEST(NoMachineTest, EveryServiceRefusesWhileNoMachineIsCurrent)
{
    auto refuse_all = [] {
        EXPECT_FALSE(Pc98::has_current());
        EXPECT_THROW(Pc98::current(), std::logic_error);
        for (int i = 0; i < 40; ++i) {
            EXPECT_THROW(interrupts_save_disable(), std::logic_error);
            EXPECT_THROW(interrupts_restore(1), std::logic_error);
            EXPECT_THROW(interrupts_enable(), std::logic_error);
            EXPECT_THROW(interrupts_disable(), std::logic_error);
            EXPECT_THROW(io_wait(), std::logic_error);
            EXPECT_THROW(port_read(0x32), std::logic_error);
            EXPECT_THROW(port_write(0x90, 0), std::logic_error);
            EXPECT_THROW(file_getc(nullptr), std::logic_error);
            EXPECT_THROW(file_putc(0, nullptr), std::logic_error);
            EXPECT_THROW(console_write("x"), std::logic_error);
            EXPECT_THROW(console_write("xy"), std::logic_error);
            EXPECT_THROW(console_printf("%6ld|", long(i)), std::logic_error);
        }
    };
    refuse_all();
    {
        VirtualPc pc;
        EXPECT_TRUE(Pc98::has_current());
    }
    refuse_all();
}

}
