// Structured logging facade: targets and levels, and no sink, so events cost nothing.
#pragma once

#include <string_view>

namespace zentho::log {

enum class Level { Warn, Info, Debug };

inline constexpr std::string_view base_engine = "zentho::core::base_engine";
inline constexpr std::string_view graph_engine = "zentho::graph_backtester::engine";

// No sink is installed and the level filter is off: the message builder is never called.
template <class MessageBuilder>
inline void event(std::string_view /*target*/, Level /*level*/, MessageBuilder&& /*message*/) noexcept {}

}  // namespace zentho::log
