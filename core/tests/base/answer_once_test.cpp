/*
 * Checks that an AnswerOnce passes exactly one answer to its callback, whether it is answered,
 * dropped, moved or raced for by several threads. The first test runs a table of small scenarios,
 * each against a new AnswerOnceLog whose vector collects what the callback receives. The second
 * lets four threads answer one shared object and counts deliveries and winners separately.
 */
#include "base/answer_once.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorval {
namespace {

struct AnswerOnceLog {
    std::vector<std::string> answers;

    // The returned object's callback holds this log's address, so the log must outlive it. Passing
    // std::nullopt leaves the Fallback empty, and dropping the object unanswered then records
    // nothing.
    AnswerOnce<std::string> make(std::optional<std::string> fallback = "dropped")
    {
        AnswerOnce<std::string>::Fallback make_fallback;
        if (fallback)
            make_fallback = [text = *fallback] { return text; };
        return AnswerOnce<std::string>([this](std::string text) { answers.push_back(std::move(text)); },
            std::move(make_fallback));
    }
};

TEST(AnswerOnce, AnswersOnceWhateverHappensToIt)
{
    struct Case {
        char const* name;
        void (*use)(AnswerOnceLog&);
        std::vector<std::string> want;
    };
    Case const cases[] = {
        { "answered", [](AnswerOnceLog& log) { (void)log.make().answer("value"); }, { "value" } },
        { "answered twice", [](AnswerOnceLog& log) {
             auto once = log.make();
             EXPECT_TRUE(once.answer("first"));
             EXPECT_FALSE(once.answer("second"));
             EXPECT_TRUE(once.answered());
         },
            { "first" } },
        { "dropped unanswered", [](AnswerOnceLog& log) { (void)log.make(); }, { "dropped" } },
        { "dropped without a fallback", [](AnswerOnceLog& log) { (void)log.make(std::nullopt); }, {} },
        // A job that is moved into a pool and dropped there answers once, from
        // its last home only.
        { "moved then dropped", [](AnswerOnceLog& log) {
             auto once = log.make();
             auto moved = std::move(once);
             // The moved-from object must report itself answered, or its destructor would add a
             // second "dropped" to the log.
             EXPECT_TRUE(once.answered());
             EXPECT_FALSE(once.answer("from the moved-from"));
             EXPECT_FALSE(moved.answered());
         },
            { "dropped" } },
        { "moved then answered", [](AnswerOnceLog& log) {
             auto once = log.make();
             auto moved = std::move(once);
             EXPECT_TRUE(moved.answer("value"));
         },
            { "value" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerOnceLog log;
        c.use(log);
        EXPECT_EQ(log.answers, c.want);
    }
}

// A timed-out task and a late worker may race to answer: exactly one wins.
TEST(AnswerOnce, RacingAnswersDeliverOne)
{
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> delivered { 0 };
        auto once = std::make_shared<AnswerOnce<int>>([&delivered](int) { ++delivered; }, [] { return -1; });
        std::vector<std::thread> threads;
        std::atomic<int> won { 0 };
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] { won += once->answer(i) ? 1 : 0; });
        for (auto& thread : threads)
            thread.join();
        // The last owner goes only after the joins. Were the fallback to run although an answer
        // was given, its -1 would raise delivered to 2.
        once.reset();
        EXPECT_EQ(delivered.load(), 1);
        EXPECT_EQ(won.load(), 1);
    }
}

} // namespace
} // namespace quorval
