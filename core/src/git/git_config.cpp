/*
 * Builds and reads the configuration git runs with, and tidies the text git prints. Authentication
 * travels as key and value pairs: session_auth_config makes the bearer pair, relay_git_config adds
 * the relay pairs for a push, and git_config_env writes pairs as numbered environment variables
 * from a start that inherited_config_count can supply. split_leading_config_args turns "-c"
 * arguments into the same kind of pairs. unrelay_text puts the site's address back in place of the
 * relay's, so it depends on the relay still being published in GitRelayState, whose mutex guards
 * the address.
 */
#include "git/git_config.h"

#include "base/text.h"
#include "base/utf8.h"
#include "net/url_checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace quorval::git {

namespace {

// Unicode white space off one end only; the trimmer in base does both ends.
std::string_view git_trim_end(std::string_view text)
{
    auto const trimmed = trim_unicode_white_space(text);
    // Must come before the pointer arithmetic: the view returned for blank text need not point
    // into text. For "  ab  " the trimmed view starts at 2 with length 2, so the first 4
    // characters stay.
    if (trimmed.empty())
        return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string_view git_trim_start(std::string_view text)
{
    auto const trimmed = trim_unicode_white_space(text);
    if (trimmed.empty())
        return {};
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool is_version_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The run of ASCII digits at `pos` as a number of type T, advancing `pos`;
// nullopt for an empty run or one that does not fit.
template <class T>
std::optional<T> read_digit_run(std::string_view text, std::size_t& pos)
{
    std::size_t end = pos;
    while (end < text.size() && is_version_digit(text[end]))
        ++end;
    if (end == pos)
        return std::nullopt;
    T value {};
    auto const [stop, error] = std::from_chars(text.data() + pos, text.data() + end, value);
    // Overflow ends here: "4294967296" does not fit 32 bits. pos moves only on success, so a
    // failed read leaves it where it was.
    if (error != std::errc() || stop != text.data() + end)
        return std::nullopt;
    pos = end;
    return value;
}

std::string_view without_trailing_slashes(std::string_view url)
{
    while (url.ends_with('/'))
        url.remove_suffix(1);
    return url;
}

constexpr std::array<std::string_view, 12> kProgressPhases = {
    "Enumerating objects",
    "Counting objects",
    "Compressing objects",
    "Writing objects",
    "Receiving objects",
    "Resolving deltas",
    "Unpacking objects",
    "Updating files",
    "Checking out files",
    "Checking connectivity",
    "Finding sources",
    "Delta compression using up to",
};

bool is_progress_line(std::string_view test)
{
    for (auto const phase : kProgressPhases) {
        if (test.starts_with(phase))
            return true;
    }
    // Both marks are required, so "Total 5 (delta 2)" is progress while a message that merely
    // begins with "Total " is kept.
    return test.starts_with("Total ") && test.find("(delta ") != std::string_view::npos;
}

} // namespace

std::optional<GitVersion> parse_git_version(std::string_view text)
{
    constexpr std::string_view kOpening = "git version ";
    text = trim_unicode_white_space(text);
    if (!text.starts_with(kOpening))
        return std::nullopt;
    // With "git version 2.31.1" the major ends at 13, the skip moves to 14 and the minor reads 31;
    // whatever follows is ignored.
    std::size_t pos = kOpening.size();
    auto const major = read_digit_run<std::uint32_t>(text, pos);
    if (!major || pos == text.size())
        return std::nullopt;
    // The separator is normally "." but any one character is skipped, a
    // multi-byte one whole.
    next_code_point(text, pos);
    auto const minor = read_digit_run<std::uint32_t>(text, pos);
    if (!minor)
        return std::nullopt;
    return GitVersion { *major, *minor };
}

bool takes_config_from_environment(GitVersion version)
{
    return version.major > 2 || (version.major == 2 && version.minor >= 31);
}

SplitArgs split_leading_config_args(std::vector<std::string> const& args)
{
    SplitArgs split;
    std::size_t pos = 0;
    while (pos + 1 < args.size() && args[pos] == "-c") {
        auto const& setting = args[pos + 1];
        auto const equals = setting.find('=');
        // A "-c" without "=" ends the split; it and everything after it stay in rest in their
        // order, so git still sees them.
        if (equals == std::string::npos)
            break;
        // Splits at the first "=", so the value keeps its own: base64 padding at the end of a
        // header survives.
        split.pairs.push_back({ setting.substr(0, equals), setting.substr(equals + 1) });
        pos += 2;
    }
    split.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
    return split;
}

std::uint64_t inherited_config_count(EnvLookup const& environment)
{
    auto const value = environment("GIT_CONFIG_COUNT");
    if (!value || !is_valid_utf8(*value))
        return 0;
    auto text = trim_unicode_white_space(*value);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::size_t pos = 0;
    auto const count = read_digit_run<std::uint64_t>(text, pos);
    // The digits must fill the text: "+3" gives 3, while "3x", an empty value and one beyond 64
    // bits count as 0.
    if (!count || pos != text.size())
        return 0;
    return *count;
}

void git_config_env(EnvChanges& env, ConfigPairs const& pairs, std::uint64_t start)
{
    if (pairs.empty())
        return;
    // A count so large that the numbering would wrap is no configuration git
    // could have read; numbering from 0 keeps ours intact.
    if (start > std::numeric_limits<std::uint64_t>::max() - pairs.size())
        start = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto const number = std::to_string(start + i);
        env.emplace_back("GIT_CONFIG_KEY_" + number, pairs[i].key);
        env.emplace_back("GIT_CONFIG_VALUE_" + number, pairs[i].value);
    }
    // The count covers the inherited entries too, as git reads numbers 0 to count minus 1: start 2
    // with one pair writes number 2 and a count of 3.
    env.emplace_back("GIT_CONFIG_COUNT", std::to_string(start + pairs.size()));
}

bool config_pair_carries_secret(ConfigPair const& pair)
{
    // Either sign is enough. The key is compared in lower case because git ignores case in setting
    // names, and the key test also catches the relay's header pair, whose value does not begin
    // with "Authorization:".
    return text::ascii_lower(pair.key).ends_with(".extraheader")
        || text::ascii_lower(git_trim_start(pair.value)).starts_with("authorization:");
}

void GitRelayState::publish(RelayAddress address)
{
    std::lock_guard lock(m_mutex);
    m_address = std::move(address);
}

void GitRelayState::withdraw()
{
    std::lock_guard lock(m_mutex);
    m_address.reset();
}

std::optional<RelayAddress> GitRelayState::current() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so a caller's address stays whole when publish or
    // withdraw runs meanwhile.
    return m_address;
}

bool site_accepts_bearer(std::string_view site_url)
{
    return net::may_carry_secret(site_url, net::LocalNetwork::No);
}

std::optional<ConfigPair> session_auth_config(AccountSessionStore const& sessions)
{
    auto const session = sessions.current();
    if (!session)
        return std::nullopt;
    // A line break would let the token or address write further headers or
    // configuration lines of its own.
    if (session->token.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    if (session->site_url.find_first_of("\r\n ") != std::string::npos)
        return std::nullopt;
    if (!site_accepts_bearer(session->site_url))
        return std::nullopt;
    // The site address in the key limits the header to requests git sends there. Git takes the
    // text between the first and last dot as that address, so dots inside it are fine.
    return ConfigPair { "http." + session->site_url + ".extraHeader", "Authorization: Bearer " + session->token };
}

ConfigPairs relay_git_config(
    std::vector<std::string> const& args, AccountSessionStore const& sessions, GitRelayState const& relay)
{
    std::optional<std::string_view> subcommand;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const& arg = args[i];
        // These two take the next argument as their value, which must not pass for the subcommand:
        // "-C", "dir", "push" gives "push".
        if (arg == "-c" || arg == "-C") {
            ++i;
            continue;
        }
        if (arg.empty())
            break;
        if (arg.starts_with('-'))
            continue;
        subcommand = arg;
        break;
    }
    constexpr std::array<std::string_view, 5> kNetworkSubcommands = { "push", "pull", "fetch", "clone", "ls-remote" };
    if (!subcommand || std::find(kNetworkSubcommands.begin(), kNetworkSubcommands.end(), *subcommand) == kNetworkSubcommands.end())
        return {};
    auto bearer = session_auth_config(sessions);
    if (!bearer)
        return {};
    ConfigPairs pairs { std::move(*bearer) };
    if (*subcommand != "push")
        return pairs;
    auto const address = relay.current();
    auto const session = sessions.current(); // A sign-out since the bearer pair leaves that pair alone.
    if (!address || !session)
        return pairs;
    // For a push git replaces the site's address at the start of a URL with the relay's. The
    // closing "/" on both sides keeps the path whole and stops a longer host name from matching.
    pairs.push_back({ "url." + address->base_url + "/.pushInsteadOf",
        std::string(without_trailing_slashes(session->site_url)) + "/" });
    // The bearer pair is bound to the site's address and does not follow the rewritten URL, so the
    // relay gets a header of its own.
    pairs.push_back({ "http." + address->base_url + "/.extraHeader", "X-Quorval-Relay: " + address->token });
    return pairs;
}

std::string unrelay_text(std::string_view text, AccountSessionStore const& sessions, GitRelayState const& relay)
{
    auto const address = relay.current();
    // An empty base_url must leave here: find would match it at every position and pos would never
    // advance, so the loop would not end.
    if (!address || address->base_url.empty())
        return std::string(text);
    auto const session = sessions.current();
    if (!session || text.find(address->base_url) == std::string_view::npos)
        return std::string(text);
    auto const site = without_trailing_slashes(session->site_url);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (auto found = text.find(address->base_url); found != std::string_view::npos;
         found = text.find(address->base_url, pos)) {
        out.append(text.substr(pos, found - pos));
        out.append(site);
        pos = found + address->base_url.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string strip_git_progress(std::string_view text)
{
    std::string out;
    bool first = true;
    std::size_t line_start = 0;
    while (true) {
        auto const line_end = text.find('\n', line_start);
        auto const line = text.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);

        // A progress meter redraws itself after carriage returns: what the
        // line shows last is its latest non-blank piece.
        std::string_view shown;
        std::size_t piece_end = line.size();
        while (true) {
            // Walks backwards from the end. In "Counting objects: 50%\rCounting objects: 100%\r"
            // the last piece is blank, so piece_end moves to that return and the next turn finds
            // the 100% piece.
            auto const cr = piece_end == 0 ? std::string_view::npos : line.rfind('\r', piece_end - 1);
            auto const piece_start = cr == std::string_view::npos ? 0 : cr + 1;
            auto const piece = git_trim_end(line.substr(piece_start, piece_end - piece_start));
            if (!piece.empty()) {
                shown = piece;
                break;
            }
            if (cr == std::string_view::npos)
                break;
            piece_end = cr;
        }

        if (!shown.empty()) {
            // The prefix is dropped for the test only; a kept line such as "remote: denied" goes
            // out with it.
            std::string_view test = shown;
            constexpr std::string_view kRemote = "remote: ";
            if (test.size() > kRemote.size() - 1 && test.starts_with(kRemote))
                test.remove_prefix(kRemote.size());
            if (!is_progress_line(git_trim_start(test))) {
                // Newlines go between kept lines only, so dropped lines leave no gap and the
                // result has no final newline.
                if (!first)
                    out.push_back('\n');
                out.append(shown);
                first = false;
            }
        }
        if (line_end == std::string_view::npos)
            break;
        line_start = line_end + 1;
    }
    return out;
}

std::optional<std::string> dubious_ownership_dir(std::string_view text)
{
    if (text::ascii_lower(text).find("dubious ownership") == std::string::npos)
        return std::nullopt;
    // Quotes are looked up in the original text, not the lower-cased copy, so the folder keeps its
    // case: "dubious ownership in repository at '/srv/App'" gives "/srv/App".
    auto const open = text.find('\'');
    if (open == std::string_view::npos)
        return std::nullopt;
    auto const close = text.find('\'', open + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    auto const folder = trim_unicode_white_space(text.substr(open + 1, close - open - 1));
    if (folder.empty())
        return std::nullopt;
    return std::string(folder);
}

} // namespace quorval::git
