// Precompiled for every test executable (cmake/build_speed.cmake): what the core libraries'
// header holds, and the test framework with the standard headers the tests use most.
#pragma once

#include "core.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
