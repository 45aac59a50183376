// SPDX-License-Identifier: GPL-2.0-or-later
// Claims on jobs, so that processes sharing one list - on one machine or on
// many machines over a shared file system - never convert a job twice: a
// run claims a job before converting it and another run skips a claimed
// job. A claim lasts while its object lives. The list file is not touched:
// no status text is added.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

class JobClaim {
public:
    virtual ~JobClaim() = default; // releases the claim
    // True while the claim is still this holder's: not taken over by
    // another run (which happens when this one looked dead, such as a
    // process stopped for longer than the stale time). A holder checks it
    // right before it puts its result in place and before it stores Done.
    virtual bool stillHeld() const { return true; }
};

class JobClaims {
public:
    enum class Result { Claimed, Busy, Failed };

    virtual ~JobClaims() = default;
    // Claims the job with this key (its target path): Claimed with *claim
    // set, Busy when another run holds it, Failed with *error when claims
    // cannot be made at all.
    virtual Result tryClaim(const std::string& key, std::unique_ptr<JobClaim>* claim,
                            std::string* error) = 0;
};

// A claim as another process sees it.
struct ClaimInfo {
    std::string key; // the job's target path
    std::string host;
    long pid = 0;
    std::int64_t since = 0;     // seconds since the epoch
    std::int64_t heartbeat = 0; // seconds since the epoch
    bool stale = false;         // may be taken over
};

// Claim files that need no lock that could outlive a dead client (flock
// and fcntl locks on NFS can), so any number of machines may share a list
// on a network file system.
//
// The claim of a job is "<directory>/<hash of the key>.claim", a small text
// file naming the key, host, pid and start time. It is written completely
// under a private name first and then linked to its claim name; link()
// fails when the name exists, on every file system including old NFS, so
// at most one process makes a claim. While the claim lives a thread touches
// the file's modification time every heartbeat (a sixth of the stale time,
// at most 10 s) through its open descriptor. The holder removes the file
// when the claim ends.
//
// A claim is stale, and is taken over, when its heartbeat is older than the
// stale time (default 60 s, KESTREL_CLAIM_STALE_SECONDS overrides it), or at
// once when its host is this host and its process no longer exists. The
// hosts of a farm must keep their clocks (and the file server's) within a
// few seconds of each other.
//
// Taking over: the takers of one stale claim race for a marker
// "<hash>.takeover-<inode>-<mtime>" named after that very generation of
// the claim, made with link() as well, so exactly one of them wins; the
// winner checks that the claim is still that generation and renames its
// own complete claim over it. A claim that is released or refreshed
// meanwhile is a new generation and is left alone. The holder removes the
// markers of the claims it took over when it releases its own.
class LockFileClaims : public JobClaims {
public:
    // `namePrefix` comes before every name the claims use in the folder;
    // `ownFolder`: the folder is the list's own (made when missing, and
    // checked like every folder the list's processes share).
    explicit LockFileClaims(std::string directory, std::string namePrefix = {},
                            bool ownFolder = true);
    // "<real list file>.claims", the directory for the claims on one job
    // list (beside the file a symbolic link points to).
    static std::string directoryFor(const std::string& listPath);
    // The stale time from KESTREL_CLAIM_STALE_SECONDS, or 60 s.
    static double defaultStaleSeconds();

    Result tryClaim(const std::string& key, std::unique_ptr<JobClaim>* claim,
                    std::string* error) override;

    // Every claim in the directory (none when it does not exist).
    std::vector<ClaimInfo> claims() const;

    // Removes what processes of this host that no longer run left in the
    // folder (their claims, the private files a claim is written to first),
    // and takeover markers of claim generations that are gone. Returns how
    // many.
    int removeLeftovers() const;

    // The claim file of a key.
    std::string pathFor(const std::string& key) const;
    void setStaleSeconds(double seconds) { m_staleSeconds = seconds; }
    double staleSeconds() const { return m_staleSeconds; }

private:
    std::string m_directory;
    std::string m_prefix;
    bool m_ownFolder;
    double m_staleSeconds;
};

// Claims that live beside the targets themselves
// ("<target folder>/.kestrel-<hash of the target's real path>.claim"), so
// that two lists naming one target - which never see each other's claims -
// never convert it at the same time. The key is the target path.
class TargetClaims : public JobClaims {
public:
    Result tryClaim(const std::string& target, std::unique_ptr<JobClaim>* claim,
                    std::string* error) override;
    // The claims of one target's folder, as LockFileClaims.
    static LockFileClaims claimsBeside(const std::string& target);
    // The key the claim beside the target is made with: the real folder's
    // path and the file name.
    static std::string keyOf(const std::string& target);
    void setStaleSeconds(double seconds) { m_staleSeconds = seconds; }

private:
    double m_staleSeconds = LockFileClaims::defaultStaleSeconds();
};

// This machine's name as claims and logs give it.
std::string hostName();
// The 16 hex digits naming a job's files (claim, log) by its key.
std::string keyHash(const std::string& key);

} // namespace kestrel
