// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore-mock's three forms, each with the arguments after the program's
// name (after "run" or "ctl" for those), returning the exit status.
#pragma once

#include <string>

namespace mock_commands {

// keystore-mock [OPTION...]: the mock service on the bus the caller manages.
int serve(int argc, char **argv);

// keystore-mock run [OPTION...] -- COMMAND [ARG...]
int run(int argc, char **argv);

// keystore-mock ctl COMMAND [ARG...]
int ctl(int argc, char **argv);

// ctl stop and ctl start: asks the `run` whose COMMAND this is to stop or
// start the mock service.
int run_control(const std::string &request);

// Prints "keystore-mock: PROBLEM" and returns 2, the status of a command line
// that cannot run.
int usage_error(const std::string &problem);

// Exit statuses of run besides COMMAND's own.
inline constexpr int kExitOffContract = 3;
inline constexpr int kExitCannotStart = 125;

}  // namespace mock_commands
