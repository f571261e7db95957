// Bytes with random line status into the driver's receive side: a far end
// that sends characters with bad parity or stop bits, XON and XOFF, and
// breaks, at random moments, while the main line takes entries, polls the
// queues and now and then puts a byte to send.
//
// Input: two bytes of line settings (receive queue capacity, flow control,
// parity, data bits), then two-byte steps. The handler runs inside a
// wrapper that checks the queue around every interrupt; the main line
// checks every result it gets. Invariants: every stored entry has RxRDY and
// never BRKDET; XON and XOFF are never stored under XON/XOFF flow control;
// the count stays within the capacity and agrees with the positions; a byte
// is lost, and the overflow latch set, only at a full queue; the taken
// bytes are the sent ones in order; the flow-control characters alternate
// XOFF, XON; and a drained queue leaves the far end free to send.
#include "comm/com.h"
#include "fuzz_support.h"
#include "sim/virtual_pc.h"

#include <string>
#include <vector>

namespace {

constexpr uint8_t rxrdy = 0x02;
constexpr uint8_t brkdet = 0x40;
constexpr uint8_t rts = 0x20;

// What the harness knows of the run; the handler's wrapper reaches it
// through `watch`.
struct Watch {
    Pc98* machine = nullptr;
    uint8_t data_mask = 0xFF;
    bool xonxoff = false;
    bool rts_flow = false;

    std::vector<uint8_t> sent; // data characters sent to the PC, as its USART reads them
    bool break_sent = false;
    bool overflow = false;     // a byte was lost to a full queue
    bool overrun = false;      // the USART lost a byte before the handler read it
    std::vector<uint8_t> taken;

    std::vector<uint8_t> puts; // bytes the main line queued for sending
    std::string flow_to_peer;  // XON and XOFF as the far end got them
    std::vector<uint8_t> data_to_peer;
};
Watch* watch = nullptr;

bool flow_byte(uint8_t data) { return data == com_xon || data == com_xoff; }

void check_entry(uint8_t status, uint8_t data, const char* where)
{
    std::string at = where;
    fuzz_check(status & rxrdy, at + ": an entry without RxRDY");
    fuzz_check(!(status & brkdet), at + ": an entry with BRKDET");
    fuzz_check(!(watch->xonxoff && flow_byte(data)), at + ": XON or XOFF stored");
}

// The queue's positions agree with its count, and the count with its capacity.
void check_queue(const char* where)
{
    std::string at = where;
    const ComQueue& q = rx_queue;
    fuzz_check(q.count <= q.capacity, at + ": count over the capacity");
    fuzz_check(q.error_latch == 0 || q.error_latch == 2, at + ": latch neither 0 nor 2");
    size_t bytes = size_t(q.end - q.base);
    fuzz_check(bytes == 2u * q.capacity, at + ": end is not two bytes an entry");
    for (const uint8_t* pos : { q.read_pos, q.write_pos }) {
        fuzz_check(pos >= q.base && pos < q.end, at + ": a position outside the buffer");
        fuzz_check((pos - q.base) % 2 == 0, at + ": a position inside an entry");
    }
    size_t used = size_t((q.write_pos - q.read_pos + (q.end - q.base)) % (q.end - q.base));
    fuzz_check(used == (2u * q.count) % bytes, at + ": positions disagree with the count");
    fuzz_check(tx_queue.count <= tx_queue.capacity, at + ": transmit count over the capacity");
    if (watch->rts_flow)
        fuzz_check(bool(q.stopped) == !(command_byte & rts), at + ": RTS disagrees with the stopped flag");
}

// The handler's port reads, from the bus trace: the status it decided on
// and the data byte it took.
struct HandlerReads {
    bool status_read = false;
    uint8_t status = 0;
    bool data_read = false;
    uint8_t data = 0;
};

HandlerReads handler_reads(const std::vector<BusAccess>& trace)
{
    HandlerReads reads;
    for (const BusAccess& access : trace) {
        if (access.write)
            continue;
        if (access.port == 0x32 && !reads.status_read) {
            reads.status_read = true;
            reads.status = access.value;
        } else if (access.port == 0x30 && !reads.data_read) {
            reads.data_read = true;
            reads.data = access.value;
        }
    }
    return reads;
}

void checked_isr()
{
    Pc98& machine = *watch->machine;
    ComQueue before = rx_queue;
    machine.clear_trace();
    com_isr();
    const ComQueue& after = rx_queue;
    check_queue("handler");
    HandlerReads reads = handler_reads(machine.trace());
    machine.clear_trace();

    fuzz_check(after.read_pos == before.read_pos, "the handler moved the read position");
    fuzz_check(reads.status_read, "the handler did not read the status");
    uint8_t status = reads.status;
    if (status & 0x10)
        watch->overrun = true;
    bool received = status & rxrdy;
    fuzz_check(reads.data_read == received, "the handler read data without RxRDY, or left it");
    bool stored = after.count == before.count + 1;
    fuzz_check(stored || after.count == before.count, "the handler changed the count by more than one store");
    if (before.error_latch == 0 && after.error_latch != 0) {
        fuzz_check(before.count == before.capacity, "overflow latch set below a full queue");
        watch->overflow = true;
    }
    if (!received) {
        fuzz_check(!stored, "an entry stored with nothing received");
        return;
    }
    uint8_t data = reads.data;
    if (status & brkdet) {
        fuzz_check(!stored, "a character with BRKDET stored");
    } else if (watch->xonxoff && flow_byte(data)) {
        fuzz_check(!stored, "XON or XOFF stored");
        fuzz_check(tx_queue.stopped == (data == com_xoff ? 1 : 0), "XON or XOFF did not set the hold");
    } else if (before.count >= before.capacity) {
        fuzz_check(!stored && after.error_latch == 2, "a character at a full queue without the latch");
        watch->overflow = true;
    } else {
        fuzz_check(stored, "a character lost below a full queue");
        fuzz_check(before.write_pos[0] == data && before.write_pos[1] == status, "the entry is not status and data");
        check_entry(status, data, "handler");
    }
}

class Peer final : public SerialPeer {
public:
    void connected(SerialCable& cable) override { m_cable = &cable; }
    void frame_from_pc(const Frame& frame) override
    {
        if (flow_byte(frame.data)) {
            char next = watch->flow_to_peer.empty() || watch->flow_to_peer.back() == char(com_xon) ? char(com_xoff)
                                                                                                    : char(com_xon);
            fuzz_check(char(frame.data) == next, "flow control out of turn: XOFF and XON must alternate");
            watch->flow_to_peer += char(frame.data);
        } else {
            watch->data_to_peer.push_back(frame.data);
            size_t n = watch->data_to_peer.size();
            fuzz_check(n <= watch->puts.size() && watch->puts[n - 1] == frame.data,
                "the far end got data that was not queued, or out of order");
        }
    }
    void send(uint8_t data, bool bad_parity, bool bad_stop)
    {
        Frame frame;
        frame.data = data;
        frame.format = m_cable->pc_format();
        frame.bad_parity = bad_parity;
        frame.bad_stop = bad_stop;
        m_cable->send_to_pc(frame);
        uint8_t seen = uint8_t(data & watch->data_mask);
        if (!(watch->xonxoff && flow_byte(seen)))
            watch->sent.push_back(seen);
    }
    void send_break(Time duration)
    {
        m_cable->break_to_pc(duration);
        watch->break_sent = true;
    }
    Time idle_at() const { return m_cable->to_pc_idle_at(); }

private:
    SerialCable* m_cable = nullptr;
};

// One take with interrupts off around it, so that the queue seen before
// and after is the one com_get saw.
bool take()
{
    uint16_t saved = interrupts_save_disable();
    ComQueue before = rx_queue;
    uint8_t oldest[2] = { before.read_pos[0], before.read_pos[1] };
    uint8_t data = 0;
    uint16_t status = com_get(&data);
    ComQueue after = rx_queue;
    interrupts_restore(saved);
    // A take is work for the machine even when it finds nothing: the
    // harness, unlike a program, never waits on an empty queue forever.
    wait_ms(0);
    if (before.count == 0) {
        fuzz_check(status == com_rx_empty && after.count == 0, "take from an empty queue");
        return false;
    }
    fuzz_check(status < 0x100, "take gave a status with a high byte");
    fuzz_check(data == oldest[0] && status == oldest[1], "take gave another entry than the oldest");
    fuzz_check(after.count == before.count - 1, "take did not remove one entry");
    check_entry(uint8_t(status), data, "take");
    watch->taken.push_back(data);
    check_queue("take");
    return true;
}

void poll(bool line_status)
{
    uint16_t saved = interrupts_save_disable();
    uint8_t latch = rx_queue.error_latch;
    uint16_t result;
    QueueStatus status {};
    uint16_t line = 0;
    if (line_status)
        result = com_line_status(&line);
    else
        result = com_queue_status(&status);
    ComQueue rx = rx_queue;
    ComQueue tx = tx_queue;
    interrupts_restore(saved);
    fuzz_check(result == uint16_t(latch << 8) && rx.error_latch == 0, "the status result is not the latch, taken");
    if (!line_status) {
        fuzz_check(status.rx_count == rx.count && status.tx_count == tx.count && status.rx_stopped == rx.stopped
                && status.tx_held == tx.stopped,
            "snapshot disagrees with the queues");
    }
    wait_ms(0);
}

void put(uint8_t byte)
{
    if ((byte & watch->data_mask) == com_xon || (byte & watch->data_mask) == com_xoff)
        byte ^= 0x04;
    uint16_t saved = interrupts_save_disable();
    uint16_t before = tx_queue.count;
    uint16_t result = com_put(byte);
    uint16_t after = tx_queue.count;
    interrupts_restore(saved);
    if (before >= tx_queue.capacity) {
        fuzz_check(result == com_tx_full && after == before, "put into a full queue");
    } else {
        fuzz_check(result == com_done && after == before + 1, "put did not queue the byte");
        watch->puts.push_back(uint8_t(byte & watch->data_mask));
    }
    wait_ms(0);
}

// Is `part` a subsequence of `whole`? Entries of zeros with a framing error
// are what a break leaves, so they are passed over once a break was sent.
bool in_order(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole, bool skip_zeros)
{
    size_t at = 0;
    for (uint8_t data : part) {
        if (skip_zeros && data == 0)
            continue;
        while (at < whole.size() && whole[at] != data)
            ++at;
        if (at == whole.size())
            return false;
        ++at;
    }
    return true;
}

}

int com_receive_fuzz(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    uint8_t queue_choice = input.byte();
    uint8_t line_choice = input.byte();
    uint16_t capacity = (queue_choice & 0x30) == 0x30 ? uint16_t(64 + (queue_choice & 15) * 30)
                                                      : uint16_t(1 + (queue_choice & 15));
    uint16_t rx_size = uint16_t(2 * capacity + ((queue_choice & 0x40) ? 1 : 0));
    uint16_t tx_size = uint16_t(1 + (queue_choice >> 7) * 31);
    uint8_t flow = uint8_t(line_choice % 3);
    uint8_t parity = uint8_t((line_choice / 3) % 3);
    uint8_t data_bits = uint8_t((line_choice / 9) % 4);

    VirtualPc pc;
    Watch state;
    state.machine = &pc.machine();
    state.data_mask = uint8_t(0xFF >> (3 - data_bits));
    state.xonxoff = flow == 1;
    state.rts_flow = flow == 2;
    watch = &state;
    Peer peer;
    pc.plug(peer);
    std::vector<uint8_t> rx_buffer(rx_size), tx_buffer(tx_size);

    RunResult result = pc.run([&] {
        com_startup_state();
        ComConfig config { 8, data_bits, 0, parity, flow, rx_size, rx_buffer.data(), tx_size, tx_buffer.data() };
        fuzz_check(com_open(&config) == 0, "the port did not open");
        vector_set(vector_rs232c, checked_isr);
        state.machine->set_trace(true);
        check_queue("open");

        while (!input.empty()) {
            uint8_t op = input.byte();
            uint8_t arg = input.byte();
            switch (op & 7) {
            case 0:
            case 1:
            case 2:
                peer.send(arg, op & 0x08, op & 0x10);
                if (op >> 5)
                    wait_ms(uint16_t(op >> 5));
                break;
            case 3:
                peer.send((arg & 1) ? com_xoff : com_xon, false, false);
                break;
            case 4:
                peer.send_break(microseconds(260) * (arg % 8 + 1));
                break;
            case 5:
                for (int n = arg % 8 + 1; n > 0 && take(); --n) {
                }
                break;
            case 6:
                poll(arg & 1);
                break;
            default:
                if (arg & 0x80)
                    put(arg);
                else
                    wait_ms(uint16_t(arg % 16));
                break;
            }
        }

        // Everything on its way arrives, then the queue is drained and the
        // handler has time to let the far end go again.
        while (state.machine->now() < peer.idle_at() + milliseconds(2))
            wait_ms(1);
        for (int n = 0; n < 4 && (rx_queue.count > 0 || n == 0); ++n) {
            while (take()) {
            }
            wait_ms(5);
        }
        if (rx_queue.count == 0 && state.puts.empty()) {
            fuzz_check(!rx_queue.stopped && !xoff_pending && !xon_pending,
                "a drained queue leaves the far end stopped");
            fuzz_check(state.flow_to_peer.empty() || state.flow_to_peer.back() == char(com_xon),
                "the far end's last flow control is XOFF with the queue drained");
        }
        com_close();
        return int16_t(0);
    });
    watch = nullptr;
    fuzz_check(!result.stuck, "the run got stuck");

    fuzz_check(in_order(state.taken, state.sent, state.break_sent), "taken bytes are not the sent ones in order");
    if (!state.overflow && !state.overrun && !state.break_sent)
        fuzz_check(state.taken == state.sent, "bytes lost without an overflow");
    return 0;
}

TALVEK_FUZZ_ENTRY(com_receive_fuzz)
