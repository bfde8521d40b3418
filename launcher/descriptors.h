// Descriptor hygiene of the children: only the keep list reaches a program.
#pragma once

#include <cstdint>

/// Closes every descriptor that is not in `keep`: the numbers below the soft
/// open-files limit one by one (up to a bound), every open one above that,
/// the soft limit included, without one call per number. Reports nothing.
void CloseDescriptorsExcept(const int32_t* keep, uint32_t count);

/// The keep-list comparator: *a minus *b in wrapping 32-bit arithmetic,
/// 0 exactly when the two are equal.
int CompareDescriptors(const void* a, const void* b);
