// The payload that the build places in the installer's text section.
#pragma once

// Labels around the embedded LZMA-alone stream. No length is stored: it is
// c_end - c_start, worked out at run time.
extern "C" const unsigned char c_start[];
extern "C" const unsigned char c_end[];
