#pragma once

// `brinkmoor internal ssh-askpass [prompt...]`: the askpass program of the OpenSSH client. It
// asks nobody itself: it forwards the prompt to the loopback callback named by
// BRINKMOOR_SSH_ASKPASS_URL (with the bearer token of BRINKMOOR_SSH_ASKPASS_TOKEN) and prints
// the answer, the only thing it ever writes to standard output.

#include <span>
#include <string>

#include "platform/error.h"

namespace brinkmoor::launcher {

// The prompt words joined with single spaces; prints the callback's answer and a line feed.
Result<void> run_ssh_askpass(std::span<const std::string> prompt_words);

}  // namespace brinkmoor::launcher
