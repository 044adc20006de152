// Whether the package fits on the drive of a directory: every file rounded
// up to the drive's cluster size, less what files already there give back
// when they are overwritten, against the drive's free space. Nothing is
// reserved or written. Sums are 64-bit: a drive with more than 4 GiB free
// must not wrap into a small number and a false "Won't fit".
#include "install/install.h"

#include <io.h>
#include <string.h>
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

namespace {

const char kMergeMember[] = "IDB\\MERGE.DB";
const char kMainIndex[] = "IDB\\MAIN.IDX";

enum : uint32_t {
    DEFAULT_CLUSTER = 8192,
    MERGE_RESERVE = 5 * 1024 * 1024,    // working room of the first merge pass
};

// The log's formats print 32-bit values; wider ones go in as text so that
// they are printed whole.
const char *Decimal(uint64_t value, char *out)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    for (int i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    out[n] = 0;
    return out;
}

}  // namespace

uint64_t LargestArchive(uint32_t cluster)
{
    uint32_t largest = 0;
    for (uint16_t i = skip_first; i < file_count; i++)
        if (file_table[i]->packed_size > largest)
            largest = file_table[i]->packed_size;
    return file_count > skip_first ? RoundToCluster(largest, cluster) : 0;
}

uint64_t RoundToCluster(uint64_t size, uint32_t cluster)
{
    return (size + cluster) / cluster * cluster;
}

uint64_t PackageSpaceNeeded(uint32_t cluster)
{
    uint64_t sum = 0;
    for (uint16_t i = skip_first; i < file_count; i++) {
        uint64_t rounded = RoundToCluster(file_table[i]->size, cluster);
        sum += rounded;
        // The merge works on a second copy of the merge database.
        if (lstrcmpiA(file_table[i]->name, kMergeMember) == 0)
            sum += rounded;
    }
    uint64_t merged = (uint64_t)merge_total_a + merge_total_b;
    sum = sum > merged ? sum - merged : 0;
    return sum + (uint64_t)extra_space_kb * 1024;
}

uint64_t ReplacedFilesCredit(uint32_t cluster, const char *directory)
{
    uint64_t total = 0;
    char path[PATH_BUF];
    for (uint16_t i = skip_first; i < file_count; i++) {
        const FileEntry *entry = file_table[i];
        if (lstrcmpiA(entry->name, kMainIndex) == 0)
            continue;   // the merge adds to it; it gives nothing back
        if (!JoinPath(path, directory, entry->name, nullptr) || !FileExists(path))
            continue;
        uint64_t existing = RoundToCluster(GetFileSizeByName(path), cluster);
        uint64_t incoming = RoundToCluster(entry->size, cluster);
        total += existing < incoming ? existing : incoming;
    }
    return total;
}

int CheckDiskSpace(int drive, const char *directory, uint64_t *needed_out)
{
    if (needed_out)
        *needed_out = 0;
    char root[4] = "C:\\";
    if (drive < 0 || drive > 25) {
        root[0] = '?';
        LogMessage("%s not writable", root);
        return 0;
    }
    root[0] = (char)('A' + drive);
    if (_access(root, 2) != 0) {
        LogMessage("%s not writable", root);
        return 0;
    }
    DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceA(root, &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                           &clusters))
        return 0;
    uint32_t cluster = bytes_per_sector * sectors_per_cluster;
    if (cluster == 0)
        cluster = DEFAULT_CLUSTER;
    uint64_t free_bytes = (uint64_t)cluster * free_clusters;
    char a[24], b[24], c[24];
    LogMessage("Drive %c: cluster size = %lu, free space = %s", root[0], (unsigned long)cluster,
               Decimal(free_bytes, a));

    uint64_t needed = PackageSpaceNeeded(cluster);
    if (merge_list_a.count > 0)
        needed += MERGE_RESERVE;
    // The files a member replaces stay (renamed aside) until the update
    // commits, so they give nothing back during the run: their credit is
    // shown but not taken off. Each member is staged beside its
    // destination as an archive before it is expanded: the largest one
    // is needed once more at the peak.
    uint64_t credit = ReplacedFilesCredit(cluster, directory);
    uint64_t staging = LargestArchive(cluster);
    LogMessage("Space needed = %s, extra from old = %s, existing savings = %s",
               Decimal(needed, a), Decimal(staging, b), Decimal(credit, c));
    needed += staging;
    LogMessage("Total = %s", Decimal(needed, a));
    if (needed_out)
        *needed_out = needed;
    if (needed < free_bytes) {
        LogMessage("It'll fit");
        return 1;
    }
    LogMessage("Won't fit");
    return 0;
}
