// The randomized reliability campaign: whole runs of the program on the
// virtual PC-9801, each drawn from a seed. A case backs up a simulated
// device (TALVEK R) and restores the backup to a second one (TALVEK S), with
// random streams (file counts, sizes, byte values), line speeds, queue
// sizes, device XOFF latencies within what the queue can absorb, slow
// consoles and disks, and STOP at random moments. Every run is checked
// against what happened on the line: the backup holds exactly the bytes the
// device sent up to the end or the stop, the device gets exactly its files
// back, and the messages and exit status tell the same story.
#pragma once

#include "machine/attachments.h"
#include "sim/device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How large the drawn streams get.
struct CampaignProfile {
    size_t largest_file; // bytes, end byte included
    size_t most_files;
};
constexpr CampaignProfile small_campaign { 800, 8 };  // make test
constexpr CampaignProfile full_campaign { 6000, 30 }; // make bench

struct CampaignCase {
    uint32_t seed = 0;
    uint32_t bps = 19200;
    uint16_t queue_size = 1024;
    int file_wait_seconds = 2;
    bool verbose = false;
    ServiceCosts costs;
    std::vector<size_t> file_sizes;
    DeviceSendSettings sending;
    // The sender goes quiet for longer than the quiet wait after this many
    // files: the program ends its run there.
    std::optional<size_t> silence_after;
    Time silence = 0;
    std::optional<Time> receive_stop; // STOP during TALVEK R, from its start
    DeviceReceiveSettings receiving;
    std::optional<Time> send_stop;    // STOP during TALVEK S, from its start

    std::string describe() const;
};

CampaignCase make_campaign_case(uint32_t seed, const CampaignProfile& profile);

// What a case did, and every check that failed (none: it passed).
struct CampaignRun {
    std::vector<std::string> failures;
    bool receive_stopped = false;   // STOP ended TALVEK R
    bool ended_by_silence = false;  // the quiet wait ended it with files to come
    unsigned pc_xoffs = 0;          // XOFFs the PC sent the sending device
    bool send_stopped = false;      // STOP ended TALVEK S
    bool end_supplied = false;      // the backup was cut after a prefix: an end byte was added
    bool cut_inside_prefix = false; // ... or inside one: the restore fails
    unsigned device_xoffs = 0;      // XOFFs the receiving device sent the PC
};
CampaignRun run_campaign_case(const CampaignCase& c);
