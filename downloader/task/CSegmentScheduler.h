#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace downloader
{

class CFileSegmentInfo;

// Which work a worker of the segment scheme gets next: a segment nobody
// fetches yet, else a split of the work that will take longest. Decides only:
// the caller passes the layout's records and what its workers do, and applies
// the answer (takes the free record, proposes the owner's new end, hands the
// work to the worker). No threads, files or sockets.
//
// Not locked: the task calls it under its m_lock. Remembers the segments
// handed out in the current run, by address; the records must outlive it or
// the next Reset.
class CSegmentScheduler
{
public:
    using Segments = std::vector<std::shared_ptr<CFileSegmentInfo>>;

    // What a new request costs in lost transfer time; a split must save more.
    static constexpr double kSplitCostSeconds = 0.1;
    // The smallest piece a split makes while nobody's speed is known.
    static constexpr int64_t kUnmeasuredMinPiece = 1 << 20;

    // The speed (KB/s) a split's taker is expected to reach: the mean of the
    // other owners' measured speeds (othersMean), unless the task's speed
    // limit (limit, 0 for none) binds, the owners together (ownersSum)
    // running at 75 % of it or more (the worker asking is no owner). Their
    // speeds are then the limit's, not their connections': once they are
    // done, a taker may have all of the limit that the owner it splits
    // (ownerSpeed) leaves.
    static double ExpectedTakerSpeed(double othersMean, double ownerSpeed, double ownersSum, double limit);

    // How to spread [from, end), which one worker fetches at speed (bytes/s),
    // over at most `parts` workers when each new one gives its first byte
    // cost seconds after it is started: the owner keeps what it fetches
    // meanwhile and an even share, the others one share each, so that all
    // end together. A share must be at least leastPiece (and
    // CFileSegmentHeader::kMinSplitBytes) and take longer than cost at the
    // owner's speed; else the owner alone ends sooner. The starts of the new
    // pieces, ascending, on 4 KiB boundaries; empty when no split pays.
    static std::vector<int64_t> SpreadPoints(int64_t from, int64_t end, double speed, double cost,
                                             int64_t leastPiece, int32_t parts);

    // What one worker does now.
    struct Owner
    {
        std::shared_ptr<CFileSegmentInfo> segment; // null: none
        int32_t state = 0;                         // WorkerState
        double measuredSpeed = 0;                  // KB/s; 0 = not known
    };

    // No work when segment is null. splitAt < 0: segment is unstarted work,
    // to be handed out as it is. Otherwise segment is an owner's, to be cut
    // at splitAt, and [splitAt, splitEnd) goes into a free record.
    struct Choice
    {
        std::shared_ptr<CFileSegmentInfo> segment;
        int64_t splitAt = -1;
        int64_t splitEnd = -1;
    };

    // A new run: nothing is handed out.
    void Reset();
    // The work of a run's first workers, handed out: every part when
    // partFiles (not remembered: parts never split); else the first
    // `connections` (at least 1) unstarted segments; else the first segment,
    // since a whole download still needs a worker to find it whole.
    // segments: the layout's records in order, never empty.
    Segments AssignInitial(const Segments& segments, bool partFiles, int32_t connections);
    // Work for a worker that finished its own. owners: every worker of the
    // run. A split needs a free record among segments (a layout of one part
    // or under 1 MiB has none) and an owner still at work on a segment of
    // known end; it cuts the work with the longest time left (bytes to its
    // end in sight at the owner's speed, the others' mean while its own is
    // not known) where both would end together, keeping at least a piece
    // worth kSplitCostSeconds at the owner's speed.
    // speedLimit: the task's limit in force, KB/s, 0 for none.
    Choice Next(const Segments& segments, const std::vector<Owner>& owners, double speedLimit = 0) const;
    // Remembers work as handed out: an unstarted segment or a taken record.
    void HandOut(const CFileSegmentInfo& segment);
    // A segment not handed out in this run that is neither free nor written;
    // null when none is left.
    std::shared_ptr<CFileSegmentInfo> FirstUnstarted(const Segments& segments) const;
    // Where the segment's owner will stop: its end, or a proposed end it has
    // not answered yet.
    static int64_t EndInSight(const CFileSegmentInfo& segment);

private:
    static Choice ChooseSplit(const std::vector<Owner>& owners, double speedLimit);

    std::set<const CFileSegmentInfo*> m_handedOut;
};

} // namespace downloader
