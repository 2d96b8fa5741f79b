/*
 * Moves the body into shared storage that the owned thread runs with its own stop token.
 */
#include "RadedazAvu/NodeRunThread.hpp"

namespace RadedazAvu {

NodeRunThread::NodeRunThread(std::function<void(std::stop_token)> body)
    : thread_(std::make_shared<std::function<void(std::stop_token)>>(std::move(body)),
              [](std::function<void(std::stop_token)>& run, std::stop_token stop) { run(std::move(stop)); }) {}

}  // namespace RadedazAvu
