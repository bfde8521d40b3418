// The launcher's failure notices on standard error: two texts, one blank,
// then an empty line.
#pragma once

extern const char* kMemoryMessage;
extern const char* kExitingMessage;

void PrintFailureNotice(const char* first, const char* second);
