// The Secret Service through libsecret, with the generic-password schema: attributes
// "service" and "account", a label, and the password as the secret.
#include "tray/platform/keychain_linux.h"

#include "tray/platform/keychain.h"

namespace veltrune::tray {

const SecretSchema* genericPasswordSchema() {
  // Static, so the returned pointer stays valid for the whole run. With SECRET_SCHEMA_NONE the
  // schema name takes part in matching too, so items stored under another schema name are not
  // found. The entry with a null name ends the attribute list.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

namespace {

// Errors are not reported to the user; each call just drops its error.
struct ErrorSink {
  // Must be null when a call starts, as GLib expects; clearing a null error does nothing.
  GError* error = nullptr;
  ~ErrorSink() { g_clear_error(&error); }
};

}  // namespace

std::optional<Credential> keychainLoad(const QString& service) {
  QByteArray svc = service.toUtf8();
  ErrorSink sink;
  // Without SECRET_SEARCH_ALL the search gives at most one item. Unlocking may prompt the user, so
  // this call can block. The attribute pairs end with a null pointer.
  GList* items = secret_password_search_sync(
      genericPasswordSchema(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &sink.error, "service", svc.constData(), nullptr);
  if (!items) return std::nullopt;
  std::optional<Credential> found;
  auto* item = static_cast<SecretRetrievable*>(items->data);
  // Returns a reference of our own, dropped by the unref below; bytes points into it and must not
  // be used after that.
  if (SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &sink.error)) {
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    // The length is explicit, so an embedded zero byte fails the check as well, while an empty
    // secret passes and gives an empty password.
    if (bytes && g_utf8_validate(bytes, gssize(size), nullptr)) {
      Credential c;
      c.password = QString::fromUtf8(bytes, qsizetype(size));
      GHashTable* attributes = secret_retrievable_get_attributes(item);
      if (auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account")))
        c.user = QString::fromUtf8(account);
      // The table is our own reference and account points into it, so it goes only after the text
      // is copied into c.user.
      g_hash_table_unref(attributes);
      found = c;
    }
    secret_value_unref(value);
  }
  // Reached with or without a usable password, so the list and its items are freed either way.
  g_list_free_full(items, g_object_unref);
  return found;
}

void keychainAdd(const QString& service, const QString& account, const QString& label,
                 const QString& password) {
  QByteArray svc = service.toUtf8(), acct = account.toUtf8(), name = label.toUtf8();
  QByteArray secret = password.toUtf8();
  ErrorSink sink;
  // Storing with the same service and account updates the existing item; another account adds a
  // second item, and a load by service alone could then return either.
  secret_password_store_sync(genericPasswordSchema(), SECRET_COLLECTION_DEFAULT, name.constData(),
                             secret.constData(), nullptr, &sink.error, "service", svc.constData(),
                             "account", acct.constData(), nullptr);
  // Only now, since the store call reads the password from this buffer.
  secret.fill('\0');
}

void keychainDelete(const QString& service) {
  QByteArray svc = service.toUtf8();
  ErrorSink sink;
  // Matches on the service alone, whatever the account; libsecret clears only unlocked items.
  secret_password_clear_sync(genericPasswordSchema(), nullptr, &sink.error, "service",
                             svc.constData(), nullptr);
}

}  // namespace veltrune::tray
