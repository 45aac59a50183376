// SPDX-License-Identifier: GPL-2.0-or-later
#include "avi/deinterlacer.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include <string>

namespace kestrel::libav {

namespace {
// The time base the caller's stamps are taken in; any will do, as they come
// back unchanged.
constexpr AVRational kTimeBase{1, 90000};
} // namespace

struct Deinterlacer::Graph {
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    int width = 0;
    int height = 0;
    int format = -1;
    bool broken = false; // the filter refused the format: frames pass as they are
    bool finished = false;

    ~Graph() { avfilter_graph_free(&graph); }

    bool build(const AVFrame& f)
    {
        avfilter_graph_free(&graph);
        source = sink = nullptr;
        finished = false;
        width = f.width;
        height = f.height;
        format = f.format;
        graph = avfilter_graph_alloc();
        if (!graph)
            return false;
        graph->nb_threads = 1;
        const std::string args = "video_size=" + std::to_string(f.width) + "x" +
                                 std::to_string(f.height) + ":pix_fmt=" + std::to_string(f.format) +
                                 ":time_base=" + std::to_string(kTimeBase.num) + "/" +
                                 std::to_string(kTimeBase.den) + ":pixel_aspect=1/1";
        AVFilterContext* bwdif = nullptr;
        if (avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in",
                                         args.c_str(), nullptr, graph) < 0 ||
            avfilter_graph_create_filter(&bwdif, avfilter_get_by_name("bwdif"), "weave",
                                         "mode=send_frame:parity=auto:deint=all", nullptr,
                                         graph) < 0 ||
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                         nullptr, graph) < 0 ||
            avfilter_link(source, 0, bwdif, 0) < 0 || avfilter_link(bwdif, 0, sink, 0) < 0 ||
            avfilter_graph_config(graph, nullptr) < 0) {
            avfilter_graph_free(&graph);
            source = sink = nullptr;
            return false;
        }
        return true;
    }
};

Deinterlacer::Deinterlacer() : m_graph(std::make_unique<Graph>())
{
}
Deinterlacer::~Deinterlacer() = default;

bool Deinterlacer::push(AVFrame& f)
{
    Graph& g = *m_graph;
    if (g.broken)
        return false;
    if (!g.graph || g.finished || f.width != g.width || f.height != g.height ||
        f.format != g.format) {
        if (!g.build(f)) {
            g.broken = true;
            return false;
        }
    }
    // The filter keeps the order of the time stamps it is given; they are
    // the caller's and come back on the woven frames.
    if (av_buffersrc_add_frame_flags(g.source, &f, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
        return false;
    av_frame_unref(&f);
    return true;
}

void Deinterlacer::finish()
{
    Graph& g = *m_graph;
    if (g.graph && !g.finished) {
        // A filter that cannot take the end gives what it has without it.
        (void)!av_buffersrc_add_frame_flags(g.source, nullptr, 0);
        g.finished = true;
    }
}

bool Deinterlacer::pull(AVFrame& out)
{
    Graph& g = *m_graph;
    if (!g.graph)
        return false;
    if (av_buffersink_get_frame(g.sink, &out) < 0)
        return false;
    // The filter states its own time base (half the input's, for fields):
    // the caller's stamps come back in the caller's.
    if (out.pts != AV_NOPTS_VALUE)
        out.pts = av_rescale_q(out.pts, av_buffersink_get_time_base(g.sink), kTimeBase);
    return true;
}

void Deinterlacer::reset()
{
    Graph& g = *m_graph;
    avfilter_graph_free(&g.graph);
    g.source = g.sink = nullptr;
    g.finished = false;
}

} // namespace kestrel::libav
