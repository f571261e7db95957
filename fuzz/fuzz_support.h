// What the fuzz targets share: their entry functions, the failure a broken
// invariant raises, and a reader for the input bytes.
//
// Each target is one function of one input. Built with -DTALVEK_LIBFUZZER
// a target file also defines LLVMFuzzerTestOneInput for libFuzzer; without
// it the same functions are linked side by side into the corpus replay
// test, which could not hold four functions of that one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

int command_line_fuzz(const uint8_t* data, size_t size);
int paths_fuzz(const uint8_t* data, size_t size);
int send_loop_fuzz(const uint8_t* data, size_t size);
int com_receive_fuzz(const uint8_t* data, size_t size);

#ifdef TALVEK_LIBFUZZER
#define TALVEK_FUZZ_ENTRY(function)                                                                        \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return function(data, size); }
#else
#define TALVEK_FUZZ_ENTRY(function)
#endif

// A broken invariant. Under libFuzzer the exception ends the process, which
// counts as a crash and keeps the input; the replay test catches it and
// names the corpus file.
struct FuzzFailure : std::logic_error {
    using std::logic_error::logic_error;
};

inline void fuzz_check(bool holds, const std::string& what)
{
    if (!holds)
        throw FuzzFailure(what);
}

// The input taken from the front: header bytes first, the rest as data.
// Reading past the end gives zeros.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    uint8_t byte() { return m_next < m_size ? m_data[m_next++] : 0; }
    bool empty() const { return m_next >= m_size; }
    size_t left() const { return m_next < m_size ? m_size - m_next : 0; }
    std::string rest()
    {
        std::string text(reinterpret_cast<const char*>(m_data) + m_next, left());
        m_next = m_size;
        return text;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_next = 0;
};
