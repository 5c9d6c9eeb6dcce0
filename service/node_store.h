#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/log_sink.h"
#include "service/md5.h"

namespace wendrake::service {

// One entry of a completion: which part goes next into the object, and the etag the client
// was given for it.
struct PartRef {
    unsigned number = 0;
    std::string etag;
};

// The objects and the unfinished multipart uploads of one storage node, kept in its folder:
//   index.json               the keys in creation order and the file that holds each object
//   objects/<random hex>     object contents; never named after the key
//   uploads/<id>/upload.json the key an unfinished upload is for
//   uploads/<id>/<n>.part    its part n
// A key appears in the index only once its object file is complete, so a half-finished upload
// never shows. Leftovers of an interrupted run are cleared when the store is opened.
//
// With `discard_bodies` part contents are hashed and dropped: unfinished uploads live in memory
// only and a completion stores nothing.
//
// Refusals of a request are thrown as RequestError; failures of the file system as
// std::runtime_error.
class NodeStore {
  public:
    static constexpr unsigned max_part_number = 10000;

    NodeStore(std::filesystem::path dir, bool discard_bodies, std::uint64_t max_part_bytes,
              LogSink log);

    std::vector<std::string> keys() const;

    // The file that holds the object stored under `key`, for inspecting what was stored.
    std::optional<std::filesystem::path> object_file(const std::string &key) const;

    // Opens an upload for `key` and returns its id.
    std::string create_upload(const std::string &key);

    // Receives the bytes of one part as they arrive, hashing them and, unless bodies are
    // discarded, writing them to a temporary file that only commit_part makes the part.
    class PartWriter {
      public:
        ~PartWriter();
        PartWriter(const PartWriter &) = delete;
        PartWriter &operator=(const PartWriter &) = delete;

        // Takes the next bytes. Past the size limit, or after a write error, bytes are only
        // counted, so the request body can still be read to its end.
        void write(const char *data, std::size_t size);

      private:
        friend class NodeStore;
        PartWriter(std::string key, std::string upload_id, unsigned number, std::uint64_t limit,
                   std::filesystem::path temp_file, int fd);

        std::string key_;
        std::string upload_id_;
        unsigned number_;
        std::uint64_t limit_;
        std::uint64_t size_ = 0;
        std::filesystem::path temp_file_;
        int fd_;
        bool write_failed_ = false;
        Md5 md5_;
    };

    // Starts part `number` of upload `upload_id`, which must be open for `key`.
    std::unique_ptr<PartWriter> begin_part(const std::string &key, const std::string &upload_id,
                                           unsigned number);

    // Makes the written bytes the part, replacing an earlier part with the same number, and
    // returns its etag (the MD5 of its bytes as hex).
    std::string commit_part(PartWriter &writer);

    // Joins the listed parts, in the listed order, into the object `key` and closes the upload.
    // A part that was never sent or whose etag differs refuses the completion and leaves the
    // upload as it was.
    void complete(const std::string &key, const std::string &upload_id,
                  const std::vector<PartRef> &parts);

  private:
    struct Upload {
        std::string key;
        std::map<unsigned, std::string> etags;
        bool completing = false;
    };
    struct Entry {
        std::string key;
        std::string file;
    };

    Upload &open_upload(const std::string &key, const std::string &upload_id);
    void check_parts(const Upload &upload, const std::vector<PartRef> &parts) const;
    void assemble(const std::string &key, const std::string &upload_id,
                  const std::vector<PartRef> &parts);
    void load_index();
    void load_uploads();
    void save_index() const;
    std::filesystem::path upload_dir(const std::string &upload_id) const;
    std::filesystem::path part_file(const std::string &upload_id, unsigned number) const;

    const std::filesystem::path dir_;
    const std::filesystem::path objects_dir_;
    const std::filesystem::path uploads_dir_;
    const bool discard_bodies_;
    const std::uint64_t max_part_bytes_;
    const LogSink log_;

    mutable std::mutex mutex_;
    std::map<std::string, Upload> uploads_;  // by id
    std::vector<Entry> objects_;             // in creation order
};

}  // namespace wendrake::service
