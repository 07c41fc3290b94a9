// The saved sign-in of password accounts in the Secret Service, through libsecret. Only the
// SecretService D-Bus calls are used, never libsecret's password functions: those may pick
// libsecret's file backend (in a sandbox, or when SECRET_BACKEND says so), and a saved password
// must never end up in a file of ours.

#include "platform/secret_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace kavo::platform {
namespace {

// Attribute names of our own: a locked keyring shows only hashed values and no schema, so
// searches go by these names alone and must not meet another program's entries.
constexpr const char* kUserNo = "kavo-user-no";
constexpr const char* kUserName = "kavo-user-name";
constexpr const char* kSchemaName = "org.kavo.QuellmoorLauncher.SavedCredentials";

constexpr std::string_view kStillLocked = "the keyring is locked and was not unlocked";

const SecretSchema* credentials_schema() {
  static const SecretSchema schema = {
      kSchemaName,
      SECRET_SCHEMA_NONE,
      {
          {kUserNo, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {kUserName, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct AttributesUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The items a search found, released with the list.
struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  explicit ItemList(GList* found) : items(found) {}
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList& operator=(ItemList&& other) noexcept {
    std::swap(items, other.items);
    return *this;
  }
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// One call at a time: a read, save or removal that overlapped another of this process would see
// entries that the other one is replacing or removing.
std::timed_mutex& store_lock() {
  static std::timed_mutex lock;
  return lock;
}

// Cancels the call's D-Bus traffic once `wait` has passed: libsecret itself waits as long as
// an unlock prompt stays open, and a service that never answers would hold a thread for good.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds wait)
      : wait_(wait), cancellable_(g_cancellable_new()), timer_([this](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any woken;
          std::unique_lock lock(mutex);
          woken.wait_for(lock, stop, wait_, [] { return false; });
          if (!stop.stop_requested()) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    timer_.request_stop();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  std::chrono::milliseconds wait() const { return wait_; }

 private:
  std::chrono::milliseconds wait_;
  GCancellable* cancellable_;
  std::jthread timer_;
};

bool is_unreachable(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// The entry went away between a search and the next call (another program removed it).
bool is_gone(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

// The cause of a failed call; D-Bus's and libsecret's texts name objects and states, never the
// secret.
std::string describe(GError* raw, const Deadline& deadline, bool connecting = false) {
  ErrorPtr error(raw);
  if (error == nullptr) return "the secret service gave no reason";
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline.wait());
    return fmt::format("the secret service did not answer within {} s", seconds.count());
  }
  if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
  std::string message = error->message != nullptr ? error->message : "";
  if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    return "the keyring is locked: " + message;
  if (connecting || is_unreachable(error.get()))
    return "no secret service is reachable: " + message;
  return message;
}

// Takes the store's lock, waiting at most `wait` for the call before this one.
Result<std::unique_lock<std::timed_mutex>> take_turn(std::chrono::milliseconds wait) {
  std::unique_lock lock(store_lock(), std::defer_lock);
  if (!lock.try_lock_for(wait))
    return fail("an earlier call is still waiting for the secret service");
  return lock;
}

Result<ServicePtr> connect(const Deadline& deadline) {
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
  if (service == nullptr) return fail(describe(error, deadline, true));
  return ServicePtr(service);
}

// Every entry saved for `user_no`, locked ones included: searching with our schema would find
// none of those, as a locked keyring does not show an entry's schema.
Result<ItemList> search(SecretService* service, const std::string& user_no,
                        const Deadline& deadline) {
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>(kUserNo),
                      const_cast<char*>(user_no.c_str()));
  for (int attempt = 0;; ++attempt) {
    GError* error = nullptr;
    GList* found = secret_service_search_sync(service, nullptr, attributes.get(), SECRET_SEARCH_ALL,
                                              deadline.cancellable(), &error);
    if (error == nullptr) return ItemList(found);
    // An entry that another program removed while this search looked at it: look once more.
    if (attempt == 0 && is_gone(error)) {
      g_error_free(error);
      continue;
    }
    return fail(describe(error, deadline));
  }
}

bool any_locked(const ItemList& found) {
  for (GList* at = found.items; at != nullptr; at = at->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(at->data))) return true;
  return false;
}

// Unlocks the locked entries among those found; the service may ask the user for the
// keyring's password. Fails when one stays locked (the prompt was dismissed or refused).
Status unlock(SecretService* service, const ItemList& found, const Deadline& deadline) {
  GList* locked = nullptr;
  for (GList* at = found.items; at != nullptr; at = at->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(at->data)))
      locked = g_list_prepend(locked, at->data);
  if (locked == nullptr) return {};
  const guint wanted = g_list_length(locked);
  GList* unlocked = nullptr;
  GError* error = nullptr;
  gint count =
      secret_service_unlock_sync(service, locked, deadline.cancellable(), &unlocked, &error);
  g_list_free(locked);
  g_list_free_full(unlocked, g_object_unref);
  if (error != nullptr) return fail(describe(error, deadline));
  if (count < 0 || static_cast<guint>(count) < wanted) return fail(std::string(kStillLocked));
  return {};
}

// The entries of `user_no`, every one of them unlocked. Entries found while locked show hashed
// attributes only, so after unlocking they are looked up again.
Result<ItemList> find_unlocked(SecretService* service, const std::string& user_no,
                               const Deadline& deadline) {
  auto found = search(service, user_no, deadline);
  if (!found || !any_locked(*found)) return found;
  if (auto unlocked = unlock(service, *found, deadline); !unlocked)
    return fail(std::move(unlocked.error()));
  found = search(service, user_no, deadline);
  if (found && any_locked(*found)) return fail(std::string(kStillLocked));
  return found;
}

bool is_ours(SecretItem* item) {
  gchar* schema = secret_item_get_schema_name(item);
  bool ours = schema != nullptr && std::string_view(schema) == kSchemaName;
  g_free(schema);
  return ours;
}

std::string attribute(SecretItem* item, const char* name) {
  Attributes attributes(secret_item_get_attributes(item));
  auto* value = static_cast<const char*>(g_hash_table_lookup(attributes.get(), name));
  return value != nullptr ? value : "";
}

// Removes one entry; one that is gone already counts as removed.
Status delete_item(SecretItem* item, const Deadline& deadline) {
  GError* error = nullptr;
  if (secret_item_delete_sync(item, deadline.cancellable(), &error)) return {};
  if (is_gone(error)) {
    g_error_free(error);
    return {};
  }
  return fail(describe(error, deadline));
}

// Our newest entry among those found (two exist only when a save was cut short).
SecretItem* newest(const ItemList& found) {
  SecretItem* best = nullptr;
  for (GList* at = found.items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (!is_ours(item)) continue;
    if (best == nullptr || secret_item_get_modified(item) > secret_item_get_modified(best))
      best = item;
  }
  return best;
}

Result<std::optional<StoredCredentials>> read_item(SecretItem* item, const Deadline& deadline) {
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, deadline.cancellable(), &error)) {
    if (!is_gone(error)) return fail(describe(error, deadline));
    g_error_free(error);
    return std::optional<StoredCredentials>();
  }
  ValuePtr value(secret_item_get_secret(item));
  if (value == nullptr) return fail("the secret service gave no password for the entry");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<StoredCredentials>(StoredCredentials{
      .user_name = attribute(item, kUserName),
      .password = std::string(bytes, length),
  });
}

// Saves the entry, then removes what was saved for the number under another user name.
Status store_entry(SecretService* service, const std::string& number,
                   const StoredCredentials& credentials, std::string_view label,
                   const Deadline& deadline) {
  Attributes attributes(secret_attributes_build(credentials_schema(), kUserNo, number.c_str(),
                                                kUserName, credentials.user_name.c_str(),
                                                static_cast<const char*>(nullptr)));
  // libsecret copies the password into memory of its own that is wiped when released.
  ValuePtr value(secret_value_new(credentials.password.data(),
                                  static_cast<gssize>(credentials.password.size()), "text/plain"));
  GError* error = nullptr;
  // An entry with the same attributes is replaced. The entry goes to the default collection
  // (the user's login keyring); a locked one is unlocked first, which may ask the user.
  bool stored = secret_service_store_sync(service, credentials_schema(), attributes.get(), nullptr,
                                          std::string(label).c_str(), value.get(),
                                          deadline.cancellable(), &error);
  if (!stored) {
    // The default collection does not exist: no keyring was ever made, and the prompt that
    // would make one could not be shown or was dismissed.
    if (is_gone(error)) return fail("there is no keyring to save in: " + describe(error, deadline));
    return fail(describe(error, deadline));
  }

  // What was saved for this number under another user name is the old entry. It goes only
  // after the new one is in, so a failure on the way never leaves the account with none.
  auto found = search(service, number, deadline);
  if (!found) return fail(std::move(found.error()));
  for (GList* at = found->items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item) || !is_ours(item) ||
        attribute(item, kUserName) == credentials.user_name)
      continue;
    if (auto removed = delete_item(item, deadline); !removed) return removed;
  }
  return {};
}

// The newest entry of the number, unlocked first if need be; none when nothing is saved.
Result<std::optional<StoredCredentials>> read_entry(SecretService* service,
                                                    const std::string& number,
                                                    const Deadline& deadline) {
  auto found = find_unlocked(service, number, deadline);
  if (!found) return fail(std::move(found.error()));
  SecretItem* item = newest(*found);
  if (item == nullptr) return std::optional<StoredCredentials>();
  return read_item(item, deadline);
}

// Every entry of the number, unlocked first if need be.
Status delete_entries(SecretService* service, const std::string& number, const Deadline& deadline) {
  auto found = find_unlocked(service, number, deadline);
  if (!found) return fail(std::move(found.error()));
  for (GList* at = found->items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (!is_ours(item)) continue;
    if (auto removed = delete_item(item, deadline); !removed) return removed;
  }
  return {};
}

// Runs `call` with the service, in this process's turn and within the call's deadline.
template <class Call>
auto with_service(std::chrono::milliseconds wait, Call call)
    -> decltype(call(nullptr, std::declval<const Deadline&>())) {
  auto turn = take_turn(wait);
  if (!turn) return fail(std::move(turn.error()));
  Deadline deadline(wait);
  auto service = connect(deadline);
  if (!service) return fail(std::move(service.error()));
  return call(service->get(), deadline);
}

}  // namespace

Status store_credentials(std::string_view user_no, const StoredCredentials& credentials,
                         std::string_view label, std::chrono::milliseconds wait) {
  return with_service(wait, [&](SecretService* service, const Deadline& deadline) {
    return store_entry(service, std::string(user_no), credentials, label, deadline);
  });
}

Result<std::optional<StoredCredentials>> read_credentials(std::string_view user_no,
                                                          std::chrono::milliseconds wait) {
  return with_service(wait, [&](SecretService* service, const Deadline& deadline) {
    return read_entry(service, std::string(user_no), deadline);
  });
}

Status delete_credentials(std::string_view user_no, std::chrono::milliseconds wait) {
  return with_service(wait, [&](SecretService* service, const Deadline& deadline) {
    return delete_entries(service, std::string(user_no), deadline);
  });
}

}  // namespace kavo::platform
