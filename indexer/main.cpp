// tallowmere: the nightly memory indexer.
#include "indexer/indexer_run.h"

#include <string>
#include <vector>

int main(int argc, char** argv) { return tallowmere::main_entry(std::vector<std::string>(argv, argv + argc)); }
