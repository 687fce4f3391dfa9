// A table of code names sorted while compiling, and its search by halving: the control-code
// and status look-ups cost a few comparisons and touch only constants.
#pragma once

#include <ntddk.h>

#include <algorithm>
#include <array>

struct STORLIB_CODE_NAME {
    ULONG Code;
    PCSTR Name;
};

// Sorts the rows by code. A code listed twice stops the build: codes that share a value
// are written as one row naming both.
template <size_t N>
consteval std::array<STORLIB_CODE_NAME, N> StorLibSortCodeNames(std::array<STORLIB_CODE_NAME, N> Rows) {
    std::sort(Rows.begin(), Rows.end(),
              [](const STORLIB_CODE_NAME& a, const STORLIB_CODE_NAME& b) { return a.Code < b.Code; });
    for (size_t i = 1; i < N; i++) {
        if (Rows[i - 1].Code == Rows[i].Code) throw "a code is listed twice";
    }
    return Rows;
}

template <size_t N>
PCSTR StorLibFindCodeName(const std::array<STORLIB_CODE_NAME, N>& Rows, ULONG Code, PCSTR Unknown) {
    size_t low = 0, high = N;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (Rows[middle].Code == Code) return Rows[middle].Name;
        if (Rows[middle].Code < Code) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return Unknown;
}
