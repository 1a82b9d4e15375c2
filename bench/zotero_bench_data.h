// Generated Zotero data shared by the Zotero benchmarks: item keys in
// Zotero's own alphabet and filler text made of a few subject words.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace quorval::bench {

/// An eight-character key: `prefix`, then `n` in Zotero's key alphabet.
inline std::string zotero_bench_key(char prefix, int n)
{
    static constexpr char kAlphabet[] = "23456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
    std::string key(1, prefix);
    for (int i = 0; i < 7; ++i) {
        key.push_back(kAlphabet[n % 33]);
        n /= 33;
    }
    return key;
}

/// At least `bytes` of words separated by spaces.
inline std::string zotero_bench_words(std::mt19937& random, std::size_t bytes)
{
    static constexpr char const* kWords[] = { "learning", "graph", "neural", "model", "sparse", "kernel", "bayesian",
        "optimal", "transport", "attention", "inference", "robust", "signal", "quantum", "protein", "network" };
    std::string text;
    while (text.size() < bytes) {
        if (!text.empty())
            text.push_back(' ');
        text += kWords[random() % std::size(kWords)];
    }
    return text;
}

} // namespace quorval::bench
