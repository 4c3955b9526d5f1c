#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace cli
{

// Chooses the task number of each download of one pelorin-get run. The task
// number names the download's storage files, so it comes from what is known
// before the probe: the URL (without credentials or fragment), the
// destination folder and the -o name. The same download then finds its
// storage whether it runs alone or anywhere in a list.
//
// Numbers are below 2^40 and never 0, which belongs to the installer and to
// the storage of earlier builds. Two downloads of one run in one folder never
// share a number: a number taken already gives the next free one. Across runs
// two different downloads share storage only when they also end with the same
// output name in the same folder and their 40-bit hashes agree: about once in
// 10^12 such pairs; even then the storage is kept only when its size and the
// server's validators agree with the new probe.
//
// One thread.
class CTaskNumbers
{
public:
    // folder: the destination as it will be used, absolute and normalised.
    // output: the -o name, or empty. single: the run has this one URL, so
    // storage an earlier build left under task number 0 for the name the URL
    // suggests (or the -o name) is taken up: Number returns 0 then.
    int64_t Number(const std::string& url, const std::string& folder, const std::string& output, bool single);

    // The number that identifies the download, before any clash in the run.
    static int64_t Hash(const std::string& url, const std::string& folder, const std::string& output);

private:
    std::set<std::pair<std::string, int64_t>> m_taken; // (folder, number)
};

} // namespace cli
