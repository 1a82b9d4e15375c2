// A sync record that keeps the calls a pull or push report makes, in order.
#pragma once

#include "git/pull.h"

#include <string>
#include <vector>

namespace quorval::git {

class RecordingSink final : public SyncRecordSink {
public:
    std::vector<std::string> calls;
    void mark_pulled() override { calls.push_back("mark_pulled"); }
    void mark_pushed() override { calls.push_back("mark_pushed"); }
    void clear_pull_error() override { calls.push_back("clear_pull_error"); }
    void clear_push_error() override { calls.push_back("clear_push_error"); }
    void report_pull_failed(std::string const& error) override { calls.push_back("pull_failed " + error); }
    void report_push_failed(std::string const& error) override { calls.push_back("push_failed " + error); }
    void report_sync_conflict(std::string const& upstream, std::vector<std::string> const& files) override
    {
        calls.push_back("conflict " + upstream + " " + std::to_string(files.size()));
    }
    void emit_pulled() override { calls.push_back("pulled"); }
};

} // namespace quorval::git
