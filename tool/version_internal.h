// The tool's version as the build knows it.
#pragma once

// The project's version, followed by the source revision when the build was configured
// from a git checkout ("1.0.0 (fe29f25)").
const char* tool_version();
