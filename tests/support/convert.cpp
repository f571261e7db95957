#include "support/convert.h"

#include <iconv.h>

#include <stdexcept>

std::string convert_whole(const std::string& text, const char* to, const char* from)
{
    iconv_t converter = iconv_open(to, from);
    if (converter == iconv_t(-1))
        throw std::runtime_error(std::string("no converter from ") + from + " to " + to);
    std::string out(text.size() * 4 + 16, '\0');
    char* in_pointer = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* out_pointer = out.data();
    size_t out_left = out.size();
    size_t done = iconv(converter, &in_pointer, &in_left, &out_pointer, &out_left);
    iconv_close(converter);
    if (done == size_t(-1) || in_left != 0)
        throw std::runtime_error(std::string("not all of it converts from ") + from + " to " + to);
    out.resize(out.size() - out_left);
    return out;
}
