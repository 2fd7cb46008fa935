// The fake online service where the launcher relies on it beyond the community calls: an idle
// stream keeps talking, the log upload, the feedback pictures and the self-update descriptor. Each
// is reached the way the launcher reaches it.
#include "fake_online_service.hpp"
#include "online/event_stream.hpp"
#include "online_fixture.hpp"
#include "shared_http.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace vorna {
namespace {

using test::FakeOnlineService;

TEST(FakeOnlineService, AnIdleStreamSendsACommentWellInsideTheSilenceLimit) {
    // Something comes at least this often, so the launcher's read limit never ends a healthy stream.
    EXPECT_LT(FakeOnlineService::STREAM_KEEPALIVE, StreamEnv::default_client().read_timeout);

    FakeOnlineService a;
    a.serve_stream();
    a.stream_keepalive(20ms);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    HttpOptions o;
    o.cancel = cancel;
    HttpClient client(o);
    std::mutex lock;
    std::string got;
    std::thread reader([&] {
        HttpRequest req;
        req.url = a.base_url() + "/ladder/api/c/stream?after=";
        req.on_data = [&](std::string_view bytes) {
            std::lock_guard g(lock);
            got.append(bytes);
            return true;
        };
        (void)client.perform(req);
    });
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard g(lock);
        return got.find(": keep-alive\n: keep-alive\n") != std::string::npos;
    }));
    a.stream_push("data: 1\n\n"); // pushed events still go out between the comments
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard g(lock);
        return got.find("data: 1\n\n") != std::string::npos;
    }));
    cancel->store(true);
    reader.join();
}

TEST(FakeOnlineService, LogUploadPicturesAndTheUpdaterDescriptor) {
    FakeOnlineService a;
    test::OnlineFixture f({a.base_url()});
    const HttpClient& http = shared_http_client();

    // The log upload: the report text under its sender, answered with a reference.
    HttpRequest upload;
    upload.method = "POST";
    upload.url = a.base_url() + "/stats/api/logs?who=Tester&uid=u-1";
    upload.body = "Vorna Launcher report";
    upload.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    auto sent = http.perform(upload);
    ASSERT_TRUE(sent);
    EXPECT_EQ(json::parse(sent->body)["id"], "log-1");
    ASSERT_EQ(a.log_uploads().size(), 1u);
    EXPECT_EQ(a.log_uploads()[0].who, "Tester");
    EXPECT_EQ(a.log_uploads()[0].uid, "u-1");
    EXPECT_EQ(a.log_uploads()[0].text, "Vorna Launcher report");
    upload.url = a.base_url() + "/stats/api/logs?who=Tester";
    EXPECT_EQ(http.perform(upload)->status, 400);

    // A picture sent with a feedback message is served where the thread's answer says, to its uid.
    ASSERT_TRUE(f.call("fb_send", {{"text", "look"}, {"images", {"data:image/png;base64,iVBORw0KGgo="}}}));
    auto thread = f.call("fb_thread");
    ASSERT_TRUE(thread) << thread.error();
    const std::string name = (*thread)["messages"][0]["images"][0];
    const std::string picture = (*thread)["img_base"].get<std::string>() + name;
    const std::string uid = (*thread)["uid"];
    auto image = http.get(picture + "?uid=" + uid);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    EXPECT_EQ(image->body, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(image->header("Content-Type"), "image/png");
    EXPECT_EQ(http.get(picture + "?uid=someone-else")->status, 404);
    EXPECT_EQ(http.get(a.base_url() + "/ladder/api/fb/img/none.png?uid=" + uid)->status, 404);

    // The self-update descriptor: none (204, no update) until the test gives one.
    EXPECT_EQ(http.get(a.base_url() + "/vorna/dl/updater.json")->status, 204);
    const json descriptor = {
        {"version", "9.9.9"}, {"notes", nullptr}, {"pub_date", nullptr}, {"platforms", json::object()}};
    a.set_updater(descriptor);
    auto updater = http.get(a.base_url() + "/vorna/dl/updater.json");
    ASSERT_TRUE(updater);
    EXPECT_EQ(json::parse(updater->body), descriptor);
}

} // namespace
} // namespace vorna
