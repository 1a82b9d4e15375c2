// What a failed pipeline stage hands the per-paper job to count: the step
// text under which the failure is recorded and the error's own text. Every
// stage reports in this one form, so the job counts them all the same way.
#pragma once

#include <string>
#include <string_view>

namespace quorval::pipeline {

struct StageFailure {
    std::string_view step; ///< A failed-step text of events::pipeline_log; static storage.
    std::string error;

    friend bool operator==(StageFailure const&, StageFailure const&) = default;
};

} // namespace quorval::pipeline
