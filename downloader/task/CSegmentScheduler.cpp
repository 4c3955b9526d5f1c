#include "downloader/task/CSegmentScheduler.h"

#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/worker/WorkerState.h"

#include <algorithm>

namespace downloader
{

namespace
{

// Every byte written (a free record counts as written).
bool Written(const CFileSegmentInfo& segment)
{
    const int64_t current = segment.GetCurrent();
    return current != -1 && current == segment.GetEnd();
}

bool AtWork(const CSegmentScheduler::Owner& owner)
{
    const int32_t state = owner.state;
    return owner.segment && state != Completed && state != Failed && state != Forbidden && state != Stopped &&
           owner.segment->GetEnd() >= 0;
}

} // namespace

void CSegmentScheduler::Reset()
{
    m_handedOut.clear();
}

CSegmentScheduler::Segments CSegmentScheduler::AssignInitial(const Segments& segments, bool partFiles,
                                                             int32_t connections)
{
    Reset();
    if (partFiles)
        return segments;
    Segments assigned;
    while (static_cast<int32_t>(assigned.size()) < std::max(1, connections))
    {
        std::shared_ptr<CFileSegmentInfo> work = FirstUnstarted(segments);
        if (!work)
            break;
        HandOut(*work);
        assigned.push_back(work);
    }
    if (assigned.empty() && !segments.empty())
    {
        HandOut(*segments.front());
        assigned.push_back(segments.front());
    }
    return assigned;
}

CSegmentScheduler::Choice CSegmentScheduler::Next(const Segments& segments,
                                                  const std::vector<Owner>& owners, double speedLimit) const
{
    if (std::shared_ptr<CFileSegmentInfo> segment = FirstUnstarted(segments))
        return {segment};
    const bool freeRecord =
        std::any_of(segments.begin(), segments.end(),
                    [](const std::shared_ptr<CFileSegmentInfo>& s) { return s->IsFree(); });
    return freeRecord ? ChooseSplit(owners, speedLimit) : Choice{};
}

CSegmentScheduler::Choice CSegmentScheduler::ChooseSplit(const std::vector<Owner>& owners, double speedLimit)
{
    double speedSum = 0;
    int32_t measured = 0;
    for (const Owner& owner : owners)
        if (AtWork(owner) && owner.measuredSpeed > 0)
        {
            speedSum += owner.measuredSpeed;
            ++measured;
        }
    const double meanSpeed = measured > 0 ? speedSum / measured : 0;
    const Owner* widest = nullptr;
    int64_t widestFrom = 0;
    double widestTime = -1;
    for (const Owner& owner : owners)
    {
        if (!AtWork(owner))
            continue;
        const int64_t from = std::max(owner.segment->GetCurrent(), owner.segment->GetStart());
        const double speed = owner.measuredSpeed > 0 ? owner.measuredSpeed : meanSpeed;
        const double left = static_cast<double>(EndInSight(*owner.segment) - from);
        const double time = speed > 0 ? left / speed : left;
        if (time > widestTime)
        {
            widest = &owner;
            widestFrom = from;
            widestTime = time;
        }
    }
    if (!widest)
        return {};
    // The taker is expected to go at the others' pace. A split saves the
    // time the owner would spend on the taker's piece; it must outweigh a
    // new request (connection, handshake, slow start).
    const double widestSpeed = widest->measuredSpeed;
    double share = 0.5;
    int64_t minPiece = kUnmeasuredMinPiece;
    if (widestSpeed > 0 && measured > 1)
    {
        const double others =
            ExpectedTakerSpeed((speedSum - widestSpeed) / (measured - 1), widestSpeed, speedSum, speedLimit);
        share = widestSpeed / (widestSpeed + others);
    }
    if (const double ownerSpeed = widestSpeed > 0 ? widestSpeed : meanSpeed; ownerSpeed > 0)
        minPiece = static_cast<int64_t>(ownerSpeed * 1024 * kSplitCostSeconds);
    const int64_t end = EndInSight(*widest->segment);
    const int64_t at = CFileSegmentHeader::SplitPoint(widestFrom, end, share, minPiece);
    if (at < 0)
        return {};
    return {widest->segment, at, end};
}

std::vector<int64_t> CSegmentScheduler::SpreadPoints(int64_t from, int64_t end, double speed, double cost,
                                                     int64_t leastPiece, int32_t parts)
{
    std::vector<int64_t> starts;
    if (from < 0 || end <= from || !(speed > 0) || !(cost >= 0))
        return starts;
    const double ahead = speed * cost;
    const double left = static_cast<double>(end - from) - ahead;
    const double least = std::max(
        {static_cast<double>(leastPiece), static_cast<double>(CFileSegmentHeader::kMinSplitBytes), ahead});
    int32_t pieces = std::max(1, parts);
    while (pieces > 1 && left / pieces < least)
        --pieces;
    for (int32_t i = 1; i < pieces; ++i)
    {
        const auto at = (from + static_cast<int64_t>(ahead + left / pieces * i) + 4095) & ~int64_t{4095};
        if (at >= end || (!starts.empty() && at <= starts.back()))
            break;
        starts.push_back(at);
    }
    return starts;
}

double CSegmentScheduler::ExpectedTakerSpeed(double othersMean, double ownerSpeed, double ownersSum, double limit)
{
    // Otherwise a slow owner keeps a share fit for takers held at the
    // limit's even split, and what is left of it falls below the least piece
    // a split takes: the download ends at the slow connection's pace.
    if (limit > 0 && ownersSum >= 0.75 * limit)
        return std::max(othersMean, limit - ownerSpeed);
    return othersMean;
}

void CSegmentScheduler::HandOut(const CFileSegmentInfo& segment)
{
    m_handedOut.insert(&segment);
}

std::shared_ptr<CFileSegmentInfo> CSegmentScheduler::FirstUnstarted(const Segments& segments) const
{
    for (const auto& segment : segments)
        if (!segment->IsFree() && !Written(*segment) && !m_handedOut.count(segment.get()))
            return segment;
    return nullptr;
}

int64_t CSegmentScheduler::EndInSight(const CFileSegmentInfo& segment)
{
    // A proposal the owner has not answered yet is where it will stop.
    const int64_t end = segment.GetEnd();
    const int64_t proposed = segment.GetProposedEnd();
    return proposed >= 0 && proposed < end ? proposed : end;
}

} // namespace downloader
