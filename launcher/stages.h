// The launcher's two child-creating stages. Each returns the status the run
// ends with, or kContinue (launcher/options.h) when the run goes on.
#pragma once

/// Pipe, progress line, tar child, decoding into the pipe, wait for tar.
int RunExtraction();

/// Script path and argument vector, script child, wait for it. Returns the
/// script's own status (128 plus the signal's number when one ended it).
int RunInstallScript(int argc, char** argv);

/// At-exit handler: releases the script's argument vector.
void FreeInstallArgs();
