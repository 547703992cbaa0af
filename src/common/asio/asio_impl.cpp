// SPDX-License-Identifier: Apache-2.0
// Asio and Beast are compiled once here rather than in every file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
