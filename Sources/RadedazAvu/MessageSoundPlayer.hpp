#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "ZozoridOziza/Executing.hpp"

namespace RadedazAvu {

// Which way a message went, for the message sounds.
enum class MessageDirection { outgoing, incoming };

// Plays the message sound of a direction (subject to the person's sound preference and the player's
// rate limit) and returns once it was played. The stop token lets a quitting application stop a
// caller that waits for the main thread, so that a quit that waits for the nodes cannot deadlock.
using MessageSoundPlayer =
    std::function<void(MessageDirection direction, std::chrono::system_clock::time_point at, std::stop_token stop)>;

// A player that plays on the application's main thread: `play` is posted to `main`, and the caller
// waits until it has run, or until the caller's stop is requested, whichever comes first. A quit that
// stops the nodes and then waits for them therefore never waits on a main thread that waits for it.
MessageSoundPlayer mainThreadSoundPlayer(
    std::shared_ptr<ZozoridOziza::Executing> main,
    std::function<void(MessageDirection direction, std::chrono::system_clock::time_point at)> play);

}  // namespace RadedazAvu
