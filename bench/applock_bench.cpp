// The app lock's passcode set and verify beside libargon2's own hash of the
// same costs: both are one Argon2id hash of 19 MiB and two passes, so the
// salt, the string handling and the store must add next to nothing (the
// aim: at most 1.1 times the bare hash). Medians of interleaved rounds.
#include "bench_timing.h"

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
    std::vector<double> bare;
    std::vector<double> set;
    std::vector<double> verify;
    for (int i = 0; i < rounds; ++i) {
        bench::Stopwatch watch;
        if (argon2id_hash_encoded(2, 19456, 1, "correct horse", 13, salt, sizeof salt, 32, encoded.data(), encoded.size()) != ARGON2_OK)
            return 1;
        bare.push_back(watch.ms());

        watch.restart();
        if (!set_applock_passcode(store, "correct horse").has_value())
            return 1;
        set.push_back(watch.ms());

        watch.restart();
        if (verify_applock_passcode(store, "correct horse") != true)
            return 1;
        verify.push_back(watch.ms());
    }
    double const bare_ms = bench::median(bare);
    double const set_ms = bench::median(set);
    double const verify_ms = bench::median(verify);
    std::printf("rounds %d\n", rounds);
    std::printf("argon2id_hash_encoded  median %.2f ms  p90 %.2f ms\n", bare_ms, bench::percentile(bare, 0.9));
    std::printf("applock set            median %.2f ms  p90 %.2f ms  %.3fx\n", set_ms, bench::percentile(set, 0.9), set_ms / bare_ms);
    std::printf("applock verify         median %.2f ms  p90 %.2f ms  %.3fx\n", verify_ms, bench::percentile(verify, 0.9),
        verify_ms / bare_ms);
    return set_ms <= 1.1 * bare_ms && verify_ms <= 1.1 * bare_ms ? 0 : 2;
}
