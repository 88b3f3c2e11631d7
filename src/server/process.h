// The process entry: builds the runtime, runs the server's body on it, shuts it down and
// turns the outcome into the exit status.
#pragma once

#include "server/startup.h"

namespace orvanel::server {

// `attach`: what a host program adds to the stock start-up (nothing for orvanel-server).
// 0 after the graceful shutdown, 1 after a start-up error or a graceful shutdown that could not
// write every file ("Error: " and its debug form on standard error), 101 when the runtime cannot be built or an
// internal failure escapes.
int server_main(int argc, char** argv, const Attachments& attach = {});

}  // namespace orvanel::server
