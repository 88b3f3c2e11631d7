// What most test programs parse: gtest, and the standard, abseil and asio headers the tests and the
// modules below them use widely; no header of ours, so that it holds for every test program.
// Compiled once into the header they all share (cmake/precompiled.cmake); a test still includes
// what it uses.
#pragma once

#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>
