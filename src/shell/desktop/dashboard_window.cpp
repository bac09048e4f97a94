#include "shell/desktop/dashboard_window.hpp"

#include <sodium.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/process.hpp"
#include "shell/bridge_call.hpp"
#include "shell/embedded_assets.hpp"

namespace korvex {

namespace {

std::string random_token() {
  if (sodium_init() < 0) return {};
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool is_page_address(std::string_view uri) { return uri.rfind(std::string(kPageScheme) + "://", 0) == 0; }

/// The window's page as the command threads' answers find it: the view while it lives.
/// Read and cleared on the main thread only; the jobs only carry it along.
struct PageLink {
  WebKitWebView* view = nullptr;
  std::string token;
};

/// One command's answer on its way from its command thread to the page.
struct Settlement {
  std::shared_ptr<PageLink> page;
  std::string id;
  std::string reply;
};

gboolean settle_call(gpointer data) {
  const Settlement& settlement = *static_cast<Settlement*>(data);
  WebKitWebView* view = settlement.page->view;
  const char* shown = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // A closed window has no page to answer; a page of another origin gets no command
  // output. A reloaded page waits on no call of this id and ignores the answer.
  if (shown == nullptr || !is_page_address(shown)) return G_SOURCE_REMOVE;
  // The answer goes in as string arguments, never as script text, so nothing in a
  // command's output can run as script (the JSON writer's text is always valid UTF-8).
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "token", "s", settlement.page->token.c_str());
  g_variant_dict_insert(&args, "id", "s", settlement.id.c_str());
  g_variant_dict_insert(&args, "reply", "s", settlement.reply.c_str());
  // No callback: nothing of the page's comes back, so no script value is made here.
  webkit_web_view_call_async_javascript_function(view, kBridgeSettleCall, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void drop_settlement(gpointer data) { delete static_cast<Settlement*>(data); }

// The page starts some twenty calls at start-up and nine on every poll; this many
// threads let a chat or an order pass while a few exchange requests wait out their limits.
constexpr std::size_t kCommandWorkers = 8;

}  // namespace

struct DashboardWindow::Impl {
  AppContext& ctx;
  AppConfig config;
  std::string token = random_token();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<PageLink> page = std::make_shared<PageLink>(PageLink{nullptr, token});
  // Declared last: destroyed first, so no job outlives what it uses.
  std::unique_ptr<CommandThread> commands = std::make_unique<CommandThread>(kCommandWorkers);

  Impl(AppContext& ctx_, const AppConfig& config_) : ctx(ctx_), config(config_) {}

  static void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = self->config.window.start_page;
    std::optional<EmbeddedAsset> asset = lookup_embedded_asset(path);
    std::string_view type = asset ? content_type_for_path(path) : "text/html";
    if (!asset) asset = lookup_embedded_asset("index.html");
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", self->config.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only the dashboard page in the window itself may call: a page of another origin
    // that got into the window is refused whatever it sends.
    const char* shown = webkit_web_view_get_uri(self->view);
    if (shown == nullptr || !is_page_address(shown) || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "The bridge answers the dashboard page only");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    Outcome<BridgeMessage> message = read_bridge_message(text, self->token);
    if (!message.ok()) {
      webkit_script_message_reply_return_error_message(reply, message.error().c_str());
      return TRUE;
    }
    // The message is answered now (with undefined, as WebKit does for a reply left
    // alone): nothing of WebKit's script engine is kept while the command runs.
    self->commands->post([self, page = self->page, call = std::move(message).value()] {
      auto* settlement = new Settlement{page, call.id, to_json_text(answer_bridge_call(self->ctx, self->config,
                                                                                        call.name, call.args))};
      // An idle source runs on the thread that runs the main loop, never on this one.
      g_idle_add_full(G_PRIORITY_DEFAULT, settle_call, settlement, drop_settlement);
    });
    return TRUE;
  }

  static void on_view_destroyed(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->page->view = nullptr; }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri != nullptr ? uri : "";
    const bool leaves = !is_page_address(address);
    // Frames of the page (the chart widget) load other origins by themselves; a link the
    // user follows, or a new window, goes to the browser instead.
    const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (leaves && user_link)) {
      if (leaves) (void)open_with_desktop(address);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
};

DashboardWindow::DashboardWindow(AppContext& ctx, const AppConfig& config, const std::filesystem::path& data_dir)
    : impl_(std::make_unique<Impl>(ctx, config)) {
  std::string data = (data_dir / "webview").string();
  std::string cache = (data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl_->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(impl_->context, kPageScheme, &Impl::serve_page_file, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  impl_->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, kBridgeHandler, nullptr);
  g_signal_connect(impl_->content, "script-message-with-reply-received", G_CALLBACK(&Impl::on_message), impl_.get());
  std::string page_pattern = std::string(kPageScheme) + "://*/*";
  const char* allow[] = {page_pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(kBridgeHandler, impl_->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl_->content, script);
  webkit_user_script_unref(script);

  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                             "user-content-manager", impl_->content, nullptr));
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(&Impl::on_policy), impl_.get());
  g_signal_connect(impl_->view, "destroy", G_CALLBACK(&Impl::on_view_destroyed), impl_.get());
  impl_->page->view = impl_->view;

  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(impl_->window, config.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(impl_->window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), config.window.width, config.window.height);
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  g_object_ref_sink(impl_->window);
}

DashboardWindow::~DashboardWindow() {
  // The window goes at once; answers still owed find no page. The command threads
  // then finish the jobs at hand, which use the context and the configuration.
  impl_->page->view = nullptr;
  gtk_widget_destroy(impl_->window);
  g_object_unref(impl_->window);
  impl_->commands.reset();
  g_object_unref(impl_->content);
  g_object_unref(impl_->context);
}

void DashboardWindow::show() {
  webkit_web_view_load_uri(impl_->view, start_address().c_str());
  gtk_widget_show_all(impl_->window);
}

GtkWindow* DashboardWindow::window() const { return GTK_WINDOW(impl_->window); }
WebKitWebView* DashboardWindow::view() const { return impl_->view; }
std::string DashboardWindow::start_address() const {
  return std::string(kPageScheme) + "://app/" + impl_->config.window.start_page;
}

}  // namespace korvex
