// Claims on jobs, so that processes sharing one list never convert a job
// twice: a run claims a job before converting it and another run skips a
// claimed job. A claim lasts while its object lives and dies with its
// process. The list file is not touched: no status text is added.
#pragma once

#include <memory>
#include <string>

namespace kestrel {

class JobClaim {
public:
    virtual ~JobClaim() = default; // releases the claim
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

// One lock file per claimed job, "<directory>/<hash of the key>.lock", held
// with flock. The file is removed when the claim ends.
class LockFileClaims : public JobClaims {
public:
    explicit LockFileClaims(std::string directory) : m_directory(std::move(directory)) {}
    // "<list>.claims", the directory for the claims on one job list.
    static std::string directoryFor(const std::string& listPath);

    Result tryClaim(const std::string& key, std::unique_ptr<JobClaim>* claim,
                    std::string* error) override;

    // The lock file of a key.
    std::string pathFor(const std::string& key) const;

private:
    std::string m_directory;
};

} // namespace kestrel
