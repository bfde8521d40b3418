// The option check that opens every run, and the usage text.
#pragma once

#include "launcher/stages.h"

/// Writes the usage text on standard output, with the invalid-option notice
/// first when `invalid` is nonzero.
void ShowUsage(int invalid);

/// Examines arguments 1 onwards, left to right; the first decisive one ends
/// the check. Returns 0 after a help option, 1 after an invalid argument
/// (the usage text written either way), or kContinue (launcher/stages.h).
int CheckOptions(int argc, char** argv);
