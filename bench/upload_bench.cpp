// The client's upload path, run as the client runs it: the login window signs in, the main
// window fetches the node list, the first node is selected (its listing fetched), then a
// FileIPfs job uploads the file under its progress dialog. Usage:
//   wendrake_bench_upload MAIL FILE           times the job and reports the peak resident memory
//   wendrake_bench_upload MAIL FILE --phases  the job's chunk loop step by step, each step timed
//   wendrake_bench_upload MAIL                the idle client: the same without the upload
// The password comes as one line on standard input; staging files go to the working directory.
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QString>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/client_windows.h"
#include "bench_support.h"
#include "core/client_state.h"
#include "core/diag.h"
#include "core/settings.h"
#include "net/json_diag.h"
#include "net/transport.h"
#include "storage/chunk_plan.h"
#include "storage/file_ipfs.h"
#include "storage/node_address.h"
#include "storage/node_client.h"
#include "storage/node_replies.h"
#include "storage/node_requests.h"
#include "storage/staging.h"

namespace {

// Where a chunk's time goes, in milliseconds summed over the chunks.
struct Phases {
    double source_read = 0;      // the chunk read from the file at its turn
    double read_ahead = 0;       // the next chunk read while a part's reply is awaited
    double staging_write = 0;    // the staging file created, written and closed
    double staging_read = 0;     // the staging file read back for the part
    double exchange = 0;         // the part's request sent and its reply read
    double staging_removal = 0;  // the staging file removed
    double dialog = 0;           // the dialog's value set, the event loop run once, Cancel asked
};

// Adds the time since `mark` to `into` and moves `mark` on.
void lap(bench::Clock::time_point &mark, double &into) {
    const bench::Clock::time_point now = bench::Clock::now();
    into += std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
}

// The job of FileIPfs::main taken apart: the same create, chunks and completion in the same
// order, through the same calls (the staging functions, the part request, its reply's reading,
// the next chunk read while the reply is awaited, the job's own dialog), each chunk's steps timed
// with the steady clock. The part goes through a transport of its own, of the same kind and
// settings as the node client's, so that the staging file's reading and the exchange are timed
// apart. The read ahead runs inside the exchange and is timed there too. Whatever is not in a
// phase (the create, the completion, the dialog's making and the boxes, the lines) is the rest of
// the job's time.
std::optional<Phases> run_phases(QWidget *main_window, const QString &chosen_path) {
    FileIPfs job(main_window, chosen_path);
    UploadView &view = job;
    const std::string file_name = QFile::encodeName(chosen_path.section('/', -1)).toStdString();
    std::string error;
    const std::optional<std::int64_t> size = staging::file_size(job.path, error);
    const std::optional<std::string> host = node_address::url_host(client_state().gl_ipfs_url);
    if (!size || !host) {
        return std::nullopt;
    }
    job.size = *size;
    job.totalchunk = chunk_plan::chunk_count(job.size, ChunkedUpload::CHUNK_SIZE);
    std::optional<UploadId> id = create_upload(job.name, job.ext);
    if (!id || !id->is_string()) {
        return std::nullopt;
    }
    job.upload_id = std::move(*id);
    diag::line(job.upload_id);

    net::Transport transport{std::string(settings::ca_bundle)};
    Phases phases;
    std::string chunk;
    std::int64_t read_ahead_chunk = 0;
    staging::FileState read_ahead_state;
    std::vector<PartRecord> parts;
    view.phase_started(job.totalchunk);
    for (std::int64_t n = 1; n <= job.totalchunk; ++n) {
        const chunk_plan::ByteRange range =
            chunk_plan::chunk_range(n, job.size, ChunkedUpload::CHUNK_SIZE);
        diag::line("from :", range.start);
        diag::line("to :", range.end);
        bench::Clock::time_point mark = bench::Clock::now();
        const bool read_ahead =
            read_ahead_chunk == n && staging::file_state(job.path) == read_ahead_state;
        if (!read_ahead &&
            !staging::read_range(job.path, range.start,
                                 static_cast<std::size_t>(range.end - range.start), chunk, error)) {
            return std::nullopt;
        }
        read_ahead_chunk = 0;
        lap(mark, phases.source_read);
        const std::string staging_file = chunk_plan::staging_path(n, file_name);
        const std::optional<std::int64_t> staged =
            staging::write_new_file(staging_file, chunk, error);
        if (!staged) {
            return std::nullopt;
        }
        lap(mark, phases.staging_write);
        diag::line(*staged);
        net::Request request =
            node_requests::part(*host, Config::ipfs_port, bearer_header(), job.name,
                                job.upload_id.get_ref<const std::string &>(), n, kPartLimit);
        diag::line(request.url);
        mark = bench::Clock::now();
        if (!staging::read_file(staging_file, chunk, error)) {
            return std::nullopt;
        }
        lap(mark, phases.staging_read);
        request.form_file->data = chunk;
        request.body_sent = [&, next = n + 1] {
            const bench::Clock::time_point start = bench::Clock::now();
            const std::optional<staging::FileState> state = staging::file_state(job.path);
            if (next > job.totalchunk || !state) {
                return;
            }
            const chunk_plan::ByteRange ahead =
                chunk_plan::chunk_range(next, job.size, ChunkedUpload::CHUNK_SIZE);
            std::string ahead_error;
            if (staging::read_range(job.path, ahead.start,
                                    static_cast<std::size_t>(ahead.end - ahead.start), chunk,
                                    ahead_error)) {
                read_ahead_chunk = next;
                read_ahead_state = *state;
            }
            phases.read_ahead += bench::milliseconds_since(start);
        };
        std::optional<Json> etag = decide_part(transport.perform(request)).value;
        lap(mark, phases.exchange);
        if (!staging::remove_file(staging_file, error)) {
            return std::nullopt;
        }
        lap(mark, phases.staging_removal);
        view.chunk_done(n);
        const bool cancelled = view.cancel_requested();
        lap(mark, phases.dialog);
        if (cancelled || !etag) {
            return std::nullopt;
        }
        parts.push_back(PartRecord{n, std::move(*etag)});
    }
    view.phase_ended(UploadView::PhaseEnd::completed, job.totalchunk);
    const bool done = finish_mp(job.name, job.ext, job.upload_id, parts);
    diag::line("finish");
    if (!done) {
        return std::nullopt;
    }
    return phases;
}

}  // namespace

int main(int argc, char **argv) {
    const bool by_phases = argc == 4 && std::strcmp(argv[3], "--phases") == 0;
    if (argc != 2 && argc != 3 && !by_phases) {
        std::fprintf(stderr, "usage: %s MAIL [FILE [--phases]] < password\n", argv[0]);
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);

    bench::default_to_offscreen_platform();
    QApplication application(argc, argv);
    bench::BoxDismisser dismisser;

    ClientWindows windows;
    wire_windows(windows);
    auto &[main_ui, main_window, login_window, login_ui] = windows;
    login_window.show();

    login_ui.lineEdit->setText(QString::fromStdString(argv[1]));
    login_ui.lineEdit_2->setText(QString::fromStdString(password));
    login_ui.do_login();
    if (!main_window.isVisible() || main_ui.q_list.isEmpty()) {
        std::fprintf(stderr, "the login or the node list failed\n");
        return 1;
    }
    main_ui.clicked(main_ui.listView->model()->index(0, 0));
    QApplication::processEvents();

    const QString path = argc >= 3 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (by_phases) {
        const bench::Clock::time_point start = bench::Clock::now();
        const std::optional<Phases> phases = run_phases(&main_window, path);
        const double milliseconds = bench::milliseconds_since(start);
        if (!phases) {
            std::fprintf(stderr, "the upload failed\n");
            return 1;
        }
        bench::result("upload_seconds", milliseconds / 1000);
        bench::result("source_read_ms", phases->source_read);
        bench::result("read_ahead_ms", phases->read_ahead);
        bench::result("staging_write_ms", phases->staging_write);
        bench::result("staging_read_ms", phases->staging_read);
        bench::result("exchange_ms", phases->exchange);
        bench::result("staging_removal_ms", phases->staging_removal);
        bench::result("dialog_ms", phases->dialog);
    } else if (argc == 3) {
        FileIPfs job(&main_window, path);
        const bench::Clock::time_point start = bench::Clock::now();
        const bool done = job.main();
        const double milliseconds = bench::milliseconds_since(start);
        if (!done) {
            std::fprintf(stderr, "the upload failed\n");
            return 1;
        }
        bench::result("upload_seconds", milliseconds / 1000);
        bench::result("upload_bytes", static_cast<double>(job.size));
    }
    bench::result("peak_kib", static_cast<double>(bench::peak_resident_kib()));
    return 0;
}
