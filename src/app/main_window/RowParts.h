#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

// Passes over the rows of a long list, split into parts that run at once: reading, folding and
// sorting the tracks table's rows, and matching a search against them.
namespace rowparts {

// How many parts a pass over n rows is split into: up to four, one for a short list.
inline size_t partsFor(size_t n)
{
    return n < 8192 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
}

// fn(part, begin, end) for each part of [0, n), the parts at once on threads of their own (the
// first on this thread); fn must only change what its part owns.
template <class Fn>
void forEachPart(size_t n, size_t parts, Fn fn)
{
    std::vector<std::thread> threads;
    for (size_t i = 1; i < parts; ++i)
        threads.emplace_back([&fn, n, parts, i] { fn(i, n * i / parts, n * (i + 1) / parts); });
    fn(0, 0, n / parts);
    for (std::thread& t : threads)
        t.join();
}

}   // namespace rowparts
