/*
 * Answers three topic commands: the topics of the library's papers, a search for topics by text,
 * and the details of one topic. Library topics come from the index and the papers' files, while
 * the other two ask OpenAlex with the universe's settings. Two caches live as long as the handlers
 * and are shared by their calls, one for the topics read from files and one for fetched topic
 * records. Details are looked up in that second cache before settings are loaded or a request is
 * sent.
 */
#include "commands/discovery/topic_commands.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "commands/discovery/openalex_requests.h"
#include "db/index_db.h"
#include "db/paper_rows.h"
#include "discovery/topic_library.h"
#include "discovery/topics.h"
#include "dispatch/dispatcher.h"
#include "net/service_urls.h"
#include "services/app_services.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorval {

namespace {

struct LibraryTopicsArgs {
    std::string root_path;
};

struct TopicSearchArgs {
    std::string query;
    std::string root_path;
};

struct TopicDetailsArgs {
    std::string root_path;
    std::string topic_id;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<LibraryTopicsArgs> {
    // Even a single argument goes through a record, so the array form holds one element, the root.
    static constexpr auto description = describe<LibraryTopicsArgs>("LibraryTopicsArgs", ArrayForm::Allowed,
        field("rootPath", &LibraryTopicsArgs::root_path));
};

template <>
struct Record<TopicSearchArgs> {
    // Here the query comes before the root in the array form, while the details command starts
    // with the root.
    static constexpr auto description = describe<TopicSearchArgs>("TopicSearchArgs", ArrayForm::Allowed,
        field("query", &TopicSearchArgs::query), field("rootPath", &TopicSearchArgs::root_path));
};

template <>
struct Record<TopicDetailsArgs> {
    static constexpr auto description = describe<TopicDetailsArgs>("TopicDetailsArgs", ArrayForm::Allowed,
        field("rootPath", &TopicDetailsArgs::root_path), field("topicId", &TopicDetailsArgs::topic_id));
};

} // namespace quorval::json

namespace quorval {

namespace {

// OpenAlex trims its answer to the fields in select, so a field that parse_topic_details is to
// read has to be listed here.
constexpr std::string_view kTopicDetailsSelect = "id,display_name,description,keywords,subfield,field,domain,works_count";

/// The topic records fetched in this run, by the id asked for. Once fetched,
/// a record is answered from here whatever universe asks; a failed fetch
/// leaves nothing, so the next ask goes to OpenAlex again.
class TopicDetailsCache {
public:
    // Returns a copy made under the lock, so the caller can encode it while another call stores
    // records.
    std::optional<discovery::TopicDetails> find(std::string const& id) const
    {
        std::lock_guard lock(m_mutex);
        auto const it = m_records.find(id);
        if (it == m_records.end())
            return std::nullopt;
        return it->second;
    }

    // The lock is not held during a fetch, so two calls that miss the same id may both ask
    // OpenAlex and both store. The later record then replaces the earlier one.
    void store(std::string id, discovery::TopicDetails record)
    {
        std::lock_guard lock(m_mutex);
        m_records.insert_or_assign(std::move(id), std::move(record));
    }

private:
    // Mutable because find is const and still has to lock.
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, discovery::TopicDetails> m_records;
};

Reply topic_failure(std::string sentence)
{
    return std::unexpected(Json(std::move(sentence)));
}

// Reads the id and folder of the papers in the index at root. Failure to open the index and
// failure to read it both come back as plain text, so the caller handles one kind of error.
Result<std::vector<discovery::PaperFolderRow>> topic_paper_folders(std::filesystem::path const& root)
{
    auto db = db::open_index_db(root);
    if (!db)
        return std::unexpected(db.error().text());
    // The return type is spelled out because the body returns both a failure, through QV_TRY, and
    // the bare vector, from which no single type could be deduced.
    auto rows = (*db)->call([](db::Connection& c) -> db::IndexResult<std::vector<discovery::PaperFolderRow>> {
        std::vector<discovery::PaperFolderRow> found;
        for (auto& row : QV_TRY(db::read_paper_folders(c)))
            found.push_back({ std::move(row.id), std::move(row.folder_path) });
        return found;
    });
    if (!rows)
        return std::unexpected(rows.error().text());
    // The value is moved into a result with another error type; returning rows itself would not
    // fit.
    return std::move(*rows);
}

// The cache comes from the handler and is passed on, so files read by one call can serve later
// ones.
Reply library_topics(AppServices const&, discovery::SidecarTopicsCache& cache, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<LibraryTopicsArgs>("args"));
    std::filesystem::path const root(args.root_path);
    auto rows = topic_paper_folders(root);
    if (!rows)
        return topic_failure(std::move(rows).error());
    // The Task row runs this on the blocking pool: the files are read here.
    return json::encode(discovery::collect_library_topics(*rows, root, cache));
}

Reply topic_search(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<TopicSearchArgs>("args"));
    // Only the trimmed text is judged and sent. A blank query is answered with an empty array
    // before settings are read or OpenAlex is asked.
    auto const query = trim_unicode_white_space(args.query);
    if (query.empty())
        return Json::array();
    auto const settings = universe::load_universe_settings_blocking(*services.credentials, args.root_path);
    auto const url = openalex_auth_params(services.service_urls->url(net::Service::OpenAlex, "/autocomplete/topics"),
        { { "q", query } }, settings.openalex);
    auto answer = openalex_get(url, settings.openalex);
    if (!answer)
        return topic_failure(std::move(answer).error());
    return json::encode(discovery::topic_hits_of_answer(*answer));
}

// The order is check the id, look in the cache, then fetch. A cached topic is thus answered
// without settings, key or connection.
Reply topic_details(AppServices const& services, TopicDetailsCache& cache, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<TopicDetailsArgs>("args"));
    // The normalized id is used for the cache and for the request, so spellings that normalize
    // alike share one record. The failure text quotes the id as the caller wrote it.
    auto const id = discovery::normalize_topic_id(args.topic_id);
    if (!id)
        return topic_failure("Not an OpenAlex topic id: " + args.topic_id);
    if (auto cached = cache.find(*id))
        return json::encode(*cached);
    auto const settings = universe::load_universe_settings_blocking(*services.credentials, args.root_path);
    auto const url = openalex_auth_params(services.service_urls->url(net::Service::OpenAlex, "/topics/" + *id),
        { { "select", kTopicDetailsSelect } }, settings.openalex);
    auto answer = openalex_get(url, settings.openalex);
    if (!answer)
        return topic_failure(std::move(answer).error());
    // An answer that arrives but holds no record is a failure too, and it is not stored.
    auto record = discovery::parse_topic_details(*answer);
    if (!record)
        return topic_failure("OpenAlex returned no record for topic " + *id);
    // Stores copies, as the id and the record are still needed here; the record is encoded for the
    // reply next.
    cache.store(*id, *record);
    return json::encode(*record);
}

} // namespace

void register_topic_commands(AreaSetup& setup)
{
    auto const& services = setup.services();
    auto& dispatcher = setup.dispatcher();
    // One reading cache and one record cache for the program's run.
    auto const sidecars = setup.state<discovery::SidecarTopicsCache>();
    // Created once at registration and captured by the handler below. A cache made inside the
    // handler would be empty on each call.
    auto const records = setup.state<TopicDetailsCache>();
    // Task rows: the bodies read files and wait for OpenAlex on the blocking pool.
    dispatcher.set_handler(CommandId::library_topics, [services, sidecars](CommandCall& call) {
        return library_topics(services, *sidecars, call);
    });
    // Needs no cache, so with_services is enough; the two commands that share state use lambdas to
    // pass it.
    dispatcher.set_handler(CommandId::topic_search, with_services(services, topic_search));
    dispatcher.set_handler(CommandId::topic_details, [services, records](CommandCall& call) {
        return topic_details(services, *records, call);
    });
    // Registered along with the topics, so the caller of this function gets both from one call.
    register_openalex_rising_feed(setup);
}

} // namespace quorval
