// The app lock's passcode set and verify beside libargon2's own hash of the
// same costs: both are one Argon2id hash of 19 MiB and two passes, so the
// salt, the string handling and the store must add next to nothing (the
// aim: at most 1.1 times the bare hash). Set and verify are each paired with
// the bare hash in alternating order after a warm-up.
#include "bench_timing.h"
#include "pairs.h"

#include "platform/credential_store.h"
#include "services/app_lock.h"

#include <argon2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace quorval;
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 25;
    platform::MemoryCredentialStore store;
    unsigned char const salt[16] = { 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2 };
    std::vector<char> encoded(argon2_encodedlen(2, 19456, 1, sizeof salt, 32, Argon2_id) + 1);
    auto const bare = [&] {
        if (argon2id_hash_encoded(2, 19456, 1, "correct horse", 13, salt, sizeof salt, 32, encoded.data(), encoded.size()) != ARGON2_OK)
            std::exit(1);
    };
    auto const set = [&] {
        if (!set_applock_passcode(store, "correct horse").has_value())
            std::exit(1);
    };
    auto const verify = [&] {
        if (verify_applock_passcode(store, "correct horse") != true)
            std::exit(1);
    };
    bench::print_load_average("applock_bench");
    // A passcode must be stored before the first verify.
    set();
    auto const set_pairs = bench::run_pairs(2, rounds, set, bare);
    auto const verify_pairs = bench::run_pairs(2, rounds, verify, bare);
    bench::print_pairs("applock set / argon2id_hash_encoded", "set", "bare", set_pairs, 1.1);
    bench::print_pairs("applock verify / argon2id_hash_encoded", "verify", "bare", verify_pairs, 1.1);
    bool const met = bench::median(set_pairs.ratios()) <= 1.1 && bench::median(verify_pairs.ratios()) <= 1.1;
    return met ? 0 : 2;
}
