#pragma once

namespace cli {

// Parses the command line, runs the command and returns the exit status.
int main(int argc, char** argv);

}  // namespace cli
