#include "sim/stream_generator.h"

#include <random>
#include <stdexcept>

bool is_stream_body_byte(uint8_t byte)
{
    return byte != stream_file_end && byte != 0x11 && byte != 0x13;
}

size_t stream_prefix_length(size_t index)
{
    return index == 0 ? stream_signature_length : stream_later_prefix_length;
}

std::vector<std::string> generate_stream_files(uint32_t seed, const std::vector<size_t>& sizes)
{
    // mt19937's sequence is fixed by the standard, the distributions' are
    // not: bytes come from its raw output so a seed means the same stream
    // everywhere.
    std::mt19937 random(seed);
    auto body_byte = [&random] {
        for (;;) {
            uint8_t byte = uint8_t(random() >> 24);
            if (is_stream_body_byte(byte))
                return byte;
        }
    };

    std::vector<std::string> files;
    for (size_t index = 0; index < sizes.size(); ++index) {
        size_t size = sizes[index];
        if (size < stream_prefix_length(index) + 1)
            throw std::invalid_argument("stream file shorter than its prefix and end byte");
        std::string file(stream_signature, stream_prefix_length(index));
        file.reserve(size);
        size_t body_start = file.size();
        while (file.size() + 1 < size)
            file.push_back(char(body_byte()));
        size_t body_length = file.size() - body_start;
        if (body_length >= 2) {
            size_t low = body_start + random() % body_length;
            size_t high = body_start + random() % (body_length - 1);
            if (high >= low)
                ++high;
            file[low] = char(0x00);
            file[high] = char(0xFF);
        }
        file.push_back(char(stream_file_end));
        files.push_back(std::move(file));
    }
    return files;
}

std::string join_stream(const std::vector<std::string>& files)
{
    std::string stream;
    for (const auto& file : files)
        stream += file;
    return stream;
}
