// The program's structured logger: levelled records with a target (the module
// path of the logging code, such as "orvantis_lib") and named fields, sent to
// one process-wide destination. Before a destination is installed, records go
// nowhere. Where records go, and how that is set up, is in base/log_output.h;
// code that only logs includes this small header.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorval::log {

/// From most to least severe; a filter that allows a level allows every level before it.
enum class Level { Error, Warn, Info, Debug, Trace };

/// One named value of a record. Numbers and booleans are kept as their text.
struct Field {
    std::string name;
    std::string value;

    Field(std::string_view field_name, std::string_view field_value);
    Field(std::string_view field_name, char const* field_value);
    Field(std::string_view field_name, bool field_value);
    Field(std::string_view field_name, double field_value);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view field_name, T field_value)
        : name(field_name)
        , value(std::to_string(field_value))
    {
    }

    friend bool operator==(Field const&, Field const&) = default;
};

void write(Level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

/// Whether a record of this level and target would reach any output of the
/// installed destination; false when nothing is installed.
bool enabled(Level, std::string_view target);

} // namespace quorval::log
