// The launcher's two child-creating stages, and how every stage of main
// reports back: the status the run ends with, or kContinue.
#pragma once

// A stage's answer when the run goes on.
constexpr int kContinue = -1;

/// Pipe, progress line, tar child, decoding into the pipe, wait for tar, in
/// the current directory (the workspace). Returns kContinue once tar has
/// ended with status 0, else 1.
int RunExtraction();

/// Script path under `workspace` and the script's argument vector (the
/// user's arguments, then "--lzma=" with `startDir`), script child, wait
/// for it. Returns the script's own status (128 plus the signal's number
/// when one ended it), or 1. The launcher's own vector is only read.
int RunInstallScript(int argc, const char* const* argv, const char* workspace,
                     const char* startDir);

/// At-exit handler: releases the script's argument vector.
void FreeInstallArgs();
