#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace RadedazAvu {

// Which way a message went, for the message sounds.
enum class MessageDirection { outgoing, incoming };

// Plays the message sound of a direction (subject to the person's sound preference and the player's
// rate limit) and returns once it was played. The stop token lets a quitting application stop a
// caller that waits for the main thread, so that a quit that waits for the nodes cannot deadlock.
using MessageSoundPlayer =
    std::function<void(MessageDirection direction, std::chrono::system_clock::time_point at, std::stop_token stop)>;

}  // namespace RadedazAvu
