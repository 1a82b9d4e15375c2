// Where the Zotero desktop application keeps its things on this machine and
// how its stored attachment paths become files: the default data folder, the
// profile folder with profiles.ini, each profile's prefs.js and the base
// attachment path in it (the folder that linked files stored as
// "attachments:<relative path>" hang from).
//
// On Linux the default data folder is $HOME/Zotero and the profile folder is
// $HOME/.zotero/zotero. A HOME that is unset or not absolute gives neither.
// Nothing here reports an error: every failure gives nothing, and a caller
// then goes on without a base attachment path. Nothing is cached: the files
// are read afresh on each call, so a preference changed in Zotero is seen by
// the next read.
#pragma once

#include "base/env.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::zotero {

/// One profile named by profiles.ini, with what its prefs.js says.
struct ZoteroProfile {
    std::filesystem::path path; // The profile's folder.
    bool is_default = false;
    std::optional<std::string> prefs_data_dir;             // "extensions.zotero.dataDir"
    std::optional<std::string> prefs_base_attachment_path; // "extensions.zotero.baseAttachmentPath"

    friend bool operator==(ZoteroProfile const&, ZoteroProfile const&) = default;
};

/// The two preferences of a prefs.js that matter here.
struct ZoteroPrefs {
    std::optional<std::string> data_dir;
    std::optional<std::string> base_attachment_path;

    friend bool operator==(ZoteroPrefs const&, ZoteroPrefs const&) = default;
};

/// A double-quoted JavaScript string literal and the text after its closing quote.
struct JsStringLiteral {
    std::string value;
    std::string_view rest;
};

/// $HOME/Zotero, unchecked; nothing when HOME is unset or not absolute.
[[nodiscard]] std::optional<std::filesystem::path> default_zotero_data_dir(EnvLookup const& env);
[[nodiscard]] std::optional<std::filesystem::path> default_zotero_data_dir();

/// $HOME/.zotero/zotero, unchecked; nothing when HOME is unset or not absolute.
[[nodiscard]] std::optional<std::filesystem::path> zotero_profile_dir(EnvLookup const& env);
[[nodiscard]] std::optional<std::filesystem::path> zotero_profile_dir();

/// The profiles of a profiles.ini text, in file order, their preferences
/// absent. Relative paths hang from `profile_dir`; comment lines, key lines
/// before the first section, lines without "=" and Profile sections without
/// a Path are passed over.
[[nodiscard]] std::vector<ZoteroProfile> parse_profiles_ini(std::string_view text,
    std::filesystem::path const& profile_dir);

/// The data folder and base attachment path that a prefs.js text sets with
/// user_pref("name", "value") lines; a later line wins, and lines whose
/// value is not a double-quoted string are passed over.
[[nodiscard]] ZoteroPrefs parse_prefs_js(std::string_view text);

/// Reads the literal at the start of `text` (leading white space skipped):
/// backslash escapes \n, \r, \t, \uXXXX (a surrogate or a non-hexadecimal
/// XXXX adds nothing) and \<any> for that character. Nothing when the text
/// does not begin with a double quote or ends before the closing one.
[[nodiscard]] std::optional<JsStringLiteral> parse_js_string_literal(std::string_view text);

/// The profiles of `profile_dir`/profiles.ini with their prefs.js read
/// (a prefs.js that cannot be read, is not UTF-8 or sits under a relative
/// profile path leaves both preferences absent); empty when profiles.ini
/// cannot be read or is not UTF-8. Reads files: run it on a blocking thread.
[[nodiscard]] std::vector<ZoteroProfile> read_zotero_profiles(std::filesystem::path const& profile_dir);

/// The base attachment path of the profile whose data folder preference
/// names `data_dir` (the same folder on disk, or, when either does not
/// resolve, the same text once trailing separators are dropped); without a
/// data folder or a match, that of the default profile, else of the first.
/// Nothing when there are no profiles or the chosen one sets no base path
/// (no other profile is tried). Reads files: run it on a blocking thread.
[[nodiscard]] std::optional<std::filesystem::path> find_zotero_base_attachment_path(
    std::filesystem::path const& profile_dir, std::optional<std::filesystem::path> const& data_dir);

/// The base attachment path of the default profile of this machine's Zotero;
/// nothing without a profile folder. Reads files: run it on a blocking thread.
[[nodiscard]] std::optional<std::filesystem::path> default_profile_base_attachment_path(EnvLookup const& env);
[[nodiscard]] std::optional<std::filesystem::path> default_profile_base_attachment_path();

/// A stored linked-file path as a path of this machine, unchecked on disk:
/// an absolute path as it is; "attachments:" followed by segments separated
/// by "/" or "\" joined onto the (absolute) base attachment path, empty and
/// "." segments skipped. Nothing for a blank or relative path, a ".."
/// segment, or an "attachments:" path without a usable base.
[[nodiscard]] std::optional<std::filesystem::path> resolve_attachment_path(std::string_view stored,
    std::optional<std::filesystem::path> const& base_attachment_path);

/// The file name of a stored linked-file path: the last segment ("/" or "\"
/// separated after "attachments:", "/" separated otherwise), trimmed;
/// nothing when that is blank.
[[nodiscard]] std::optional<std::string> attachment_path_file_name(std::string_view stored);

/// Whether `path` names an existing regular file, links followed. Only
/// asks for the file's status, so a named pipe in the way is never opened.
[[nodiscard]] bool names_regular_file(std::filesystem::path const& path);

/// Where `path` leads with every link resolved, when that is a regular file
/// strictly inside `folder` (its links resolved too) which the guard of the
/// files a user picks lets be read: not in a credential location, not a
/// file of the kernel's (/proc, /sys, /dev), not a pipe or a device. Nothing
/// otherwise. Only asks for status, so a named pipe is never opened.
[[nodiscard]] std::optional<std::filesystem::path> confined_regular_file(std::filesystem::path const& path,
    std::filesystem::path const& folder, EnvLookup const& env);

} // namespace quorval::zotero
