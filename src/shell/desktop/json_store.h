// The shell's key-value store: JSON files in the shell's data folder, each a
// JSON object read once on first use and written back, pretty and atomically,
// on save().
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shell/facilities.h"

namespace quorval::shell::desktop {

class JsonStore final : public StoreFacility {
public:
    using Now = std::function<std::chrono::system_clock::time_point()>;

    /// `folder` holds the files; `now` names the copy of a corrupt file (the
    /// system clock when empty).
    explicit JsonStore(std::filesystem::path folder, Now now = {});

    /// nullopt when the key is absent, the file is missing or unreadable, or
    /// the name is refused.
    std::optional<Json> get(std::string const& file, std::string const& key) const override;
    /// A refused name or an unreadable file leaves the store unchanged (logged).
    void set(std::string const& file, std::string const& key, Json value) override;
    /// Writes the file as two-space JSON, creating its folder. A file that held
    /// something other than a JSON object is first kept as "<name>.corrupt-<ms>".
    [[nodiscard]] Result<void> save(std::string const& file) override;

    /// The path of a store file, or why the name is refused: it must be a
    /// relative path without "..", ".", or empty parts, so it stays in the folder.
    [[nodiscard]] Result<std::filesystem::path> file_path(std::string const& file) const;

private:
    struct Loaded {
        Json object;
        bool corrupt_on_disk = false;
    };
    Result<Loaded*> loaded(std::string const& file) const;

    std::filesystem::path m_folder;
    Now m_now;
    mutable std::mutex m_mutex;
    mutable std::map<std::string, Loaded> m_files;
};

} // namespace quorval::shell::desktop
