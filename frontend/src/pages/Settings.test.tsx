import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { generalFlags, startEventStore, type DesktopSettings } from "../core";
import { resetEventStoreForTests } from "../core/events";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { SettingsPage } from "./Settings";

function record(patch: Partial<DesktopSettings> = {}): DesktopSettings {
  return {
    backend_port: 11436,
    autostart: false,
    locale: "en",
    hf_api_enabled: true,
    civitai_api_enabled: true,
    bridge_bind_address: null,
    active_image_model_id: null,
    active_llm_model_id: null,
    active_loras: [],
    bridge_auto_start: true,
    model_dirs: ["/data/models"],
    download_paths: { llm: "/data/models", image: "/data/image/models", lora: "/data/image/loras" },
    active_sampling_config: null,
    require_attested_clients: false,
    vram_auto_swap_mode: "auto",
    ...patch,
  };
}

/** A core that keeps a settings record and answers the Settings page's commands from it. */
function core(initial: DesktopSettings = record()) {
  const state = { settings: structuredClone(initial), attested: initial.require_attested_clients, mode: "auto" };
  const bridge = new FakeBridge()
    .answer("get_settings", () => structuredClone(state.settings))
    .answer("save_settings", ({ settings }: Record<string, unknown>) => {
      state.settings = structuredClone(settings as DesktopSettings);
      return null;
    })
    .answer("set_locale", ({ locale }: Record<string, unknown>) => {
      state.settings.locale = locale as string;
      return null;
    })
    .answer("set_general_settings", null)
    .answer("get_require_attested_clients", () => state.attested)
    .answer("set_require_attested_clients", ({ enabled }: Record<string, unknown>) => {
      state.attested = enabled as boolean;
      return null;
    })
    .answer("get_vram_swap_mode", () => ({ mode: state.mode }))
    .answer("set_vram_swap_mode", ({ mode }: Record<string, unknown>) => {
      state.mode = mode as string;
      return null;
    })
    .answer("get_download_paths", () => structuredClone(state.settings.download_paths))
    .answer("set_download_path", ({ kind, path }: Record<string, unknown>) => {
      state.settings.download_paths[kind as "llm"] = path as string;
      return null;
    })
    .answer("pick_download_folder", null)
    .answer("get_model_dirs", () => [...state.settings.model_dirs])
    .answer("set_model_dirs", ({ dirs }: Record<string, unknown>) => {
      state.settings.model_dirs = dirs as string[];
      return null;
    })
    .answer("add_model_dir", ({ dir }: Record<string, unknown>) => {
      state.settings.model_dirs.push(dir as string);
      return null;
    })
    .answer("remove_model_dir", ({ dir }: Record<string, unknown>) => {
      state.settings.model_dirs = state.settings.model_dirs.filter((d) => d !== dir);
      return null;
    })
    .answer("refresh_models", null)
    .answer("app_version", "0.1.0-alpha.1")
    .install();
  return { bridge, state };
}

function section(name: string) {
  return within(screen.getByRole("region", { name }));
}

async function show() {
  render(<SettingsPage />);
  await act(flush);
}

async function click(scope: ReturnType<typeof section>, name: string | RegExp) {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
    await flush();
  });
}

function type(scope: ReturnType<typeof section>, label: string, value: string) {
  fireEvent.change(scope.getByLabelText(label), { target: { value } });
}

const reject = (e: unknown) => () => Promise.reject(e);

describe("Settings", () => {
  beforeEach(() => {
    resetEventStoreForTests();
    window.localStorage.clear();
  });

  describe("General", () => {
    it("loads the record and the stored window flags, and saves each in its place", async () => {
      generalFlags.write({ minimizeToTray: true, confirmOnQuit: false });
      const { bridge, state } = core(record({ locale: "de", autostart: false }));
      await show();
      const general = section("General");
      expect((general.getByLabelText("Minimize to tray") as HTMLInputElement).checked).toBe(true);
      expect((general.getByLabelText("Language") as HTMLInputElement).value).toBe("de");

      fireEvent.click(general.getByLabelText("Confirm on quit"));
      fireEvent.click(general.getByLabelText("Start at login"));
      type(general, "Language", "pt-BR");
      await click(general, "Save general settings");

      expect(general.getByRole("status").textContent).toBe("Saved");
      expect(generalFlags.read()).toEqual({ minimizeToTray: true, confirmOnQuit: true });
      expect(bridge.calls.find((c) => c.cmd === "set_general_settings")?.args).toEqual({
        minimizeToTray: true,
        confirmOnQuit: true,
      });
      expect(state.settings.autostart).toBe(true);
      expect(state.settings.locale).toBe("pt-BR");
    });

    it("refuses a language outside the rule before asking the core", async () => {
      const { bridge } = core();
      await show();
      const general = section("General");
      type(general, "Language", "en1");
      await click(general, "Save general settings");
      const alert = general.getByRole("alert").textContent ?? "";
      expect(alert).toContain("That value isn't accepted.");
      expect(alert).toContain('Use letters, "-" and "_"');
      expect(bridge.commands()).not.toContain("set_locale");
    });

    it("shows io_error as its sentence and the value the core now holds", async () => {
      const { bridge } = core();
      bridge.answer("set_locale", reject({ kind: "io_error" }));
      await show();
      const general = section("General");
      type(general, "Language", "fr");
      await click(general, "Save general settings");
      expect(general.getByRole("alert").textContent).toBe(
        "Files couldn't be read or written; check the folder and its permissions.",
      );
    });
  });

  describe("Phones", () => {
    it("saves start, port and address on a fresh record, blank as no address", async () => {
      const { bridge, state } = core(record({ bridge_bind_address: "192.168.1.20" }));
      await show();
      const phones = section("Phones");
      expect((phones.getByLabelText("Bind address") as HTMLInputElement).value).toBe("192.168.1.20");
      // Another section changed the record meanwhile: the save must not put the old value back.
      state.settings.locale = "fr";
      fireEvent.click(phones.getByLabelText("Start the phone link at launch"));
      type(phones, "Port", "12000");
      type(phones, "Bind address", "  ");
      await click(phones, "Save phone settings");

      expect(phones.getByRole("status").textContent).toBe("Saved");
      expect(state.settings).toMatchObject({
        bridge_auto_start: false,
        backend_port: 12000,
        bridge_bind_address: null,
        locale: "fr",
      });
      const saves = bridge.commands().filter((c) => c === "get_settings" || c === "save_settings");
      expect(saves.slice(-3, -1)).toEqual(["get_settings", "save_settings"]);
      expect(bridge.commands()).not.toContain("set_require_attested_clients");
      expect(phones.getByText(/not verify/)).toBeTruthy();
    });

    it("shows a refused address with its sentence and hint", async () => {
      const { bridge } = core();
      bridge.answer("save_settings", reject({ kind: "invalid_input" }));
      await show();
      const phones = section("Phones");
      type(phones, "Bind address", "127.0.0.1");
      await click(phones, "Save phone settings");
      const alert = phones.getByRole("alert").textContent ?? "";
      expect(alert).toContain("That value isn't accepted.");
      expect(alert).toContain("not 127.0.0.1 or ::1");
      // The refused text stays in its field, to be corrected.
      expect((phones.getByLabelText("Bind address") as HTMLInputElement).value).toBe("127.0.0.1");
    });

    it.each(["0", "65536", "12a", ""])("refuses port %j without asking the core", async (port) => {
      const { bridge } = core();
      await show();
      const phones = section("Phones");
      type(phones, "Port", port);
      await click(phones, "Save phone settings");
      expect(phones.getByRole("alert").textContent).toContain("from 1 to 65535");
      expect(bridge.commands()).not.toContain("save_settings");
    });

    it("sets the attestation policy through its own command and shows io_error", async () => {
      const { bridge, state } = core();
      await show();
      const phones = section("Phones");
      fireEvent.click(phones.getByLabelText("Require attested phones"));
      await click(phones, "Save phone settings");
      expect(state.attested).toBe(true);

      bridge.answer("set_require_attested_clients", reject({ kind: "io_error" }));
      fireEvent.click(phones.getByLabelText("Require attested phones"));
      await click(phones, "Save phone settings");
      expect(phones.getByRole("alert").textContent).toContain("Files couldn't be read or written");
      // The core's live flag kept its value, and the page shows it.
      expect((phones.getByLabelText("Require attested phones") as HTMLInputElement).checked).toBe(true);
    });
  });

  describe("Online", () => {
    it("saves hub and catalog access, and shows io_error", async () => {
      const { bridge, state } = core();
      await show();
      const online = section("Online");
      fireEvent.click(online.getByLabelText("Model hub (Hugging Face)"));
      await click(online, "Save online settings");
      expect(state.settings.hf_api_enabled).toBe(false);
      expect(state.settings.civitai_api_enabled).toBe(true);

      bridge.answer("save_settings", reject({ kind: "io_error" }));
      await click(online, "Save online settings");
      expect(online.getByRole("alert").textContent).toContain("Files couldn't be read or written");
    });

    it("disables Save while the save runs", async () => {
      const { bridge } = core();
      const pending = deferred();
      bridge.answer("save_settings", () => pending.promise);
      await show();
      const online = section("Online");
      await click(online, "Save online settings");
      expect((online.getByRole("button", { name: "Save online settings" }) as HTMLButtonElement).disabled).toBe(true);
      await act(async () => {
        pending.resolve(null);
        await flush();
      });
      expect((online.getByRole("button", { name: "Save online settings" }) as HTMLButtonElement).disabled).toBe(false);
    });
  });

  describe("Storage", () => {
    it("chooses a download folder in the picker, then stores it", async () => {
      const { bridge, state } = core();
      bridge.answer("pick_download_folder", "/mnt/big/loras");
      await show();
      const storage = section("Storage");
      await click(storage, "Choose the folder for loras");
      expect(bridge.calls.find((c) => c.cmd === "pick_download_folder")?.args).toEqual({ kind: "lora" });
      expect(state.settings.download_paths.lora).toBe("/mnt/big/loras");
      expect(storage.getByTestId("download-lora").textContent).toBe("/mnt/big/loras");
    });

    it("stores nothing when the picker is cancelled", async () => {
      const { bridge } = core();
      await show();
      const storage = section("Storage");
      await click(storage, "Choose the folder for image models");
      expect(bridge.commands()).not.toContain("set_download_path");
      expect(storage.queryByRole("alert")).toBeNull();
      expect(storage.queryByText("Saved")).toBeNull();
    });

    it("shows an unwritable folder as io_error", async () => {
      const { bridge } = core();
      bridge.answer("pick_download_folder", "/read-only").answer("set_download_path", reject({ kind: "io_error" }));
      await show();
      const storage = section("Storage");
      await click(storage, "Choose the folder for language models");
      expect(storage.getByRole("alert").textContent).toContain("Files couldn't be read or written");
    });

    it("adds, browses, reorders and removes model folders, never the last", async () => {
      const { bridge, state } = core(record({ model_dirs: ["/a", "/b"] }));
      bridge.answer("pick_download_folder", "/picked");
      await show();
      const storage = section("Storage");

      await click(storage, "Browse…");
      expect((storage.getByLabelText("Add a model folder") as HTMLInputElement).value).toBe("/picked");
      expect(bridge.commands()).not.toContain("set_download_path");
      await click(storage, "Add");
      expect(state.settings.model_dirs).toEqual(["/a", "/b", "/picked"]);

      await click(storage, "Move /picked up");
      expect([...bridge.calls].reverse().find((c) => c.cmd === "set_model_dirs")?.args).toEqual({ dirs: ["/a", "/picked", "/b"] });

      await click(storage, "Remove /a");
      await click(storage, "Remove /picked");
      expect(state.settings.model_dirs).toEqual(["/b"]);
      expect((storage.getByRole("button", { name: "Remove /b" }) as HTMLButtonElement).disabled).toBe(true);
    });

    it("shows a refused model folder with the hint", async () => {
      const { bridge } = core();
      bridge.answer("add_model_dir", reject({ kind: "invalid_input" }));
      await show();
      const storage = section("Storage");
      type(storage, "Add a model folder", "/bad\tpath");
      await click(storage, "Add");
      expect(storage.getByRole("alert").textContent).toContain("Use a full path to a folder you can write to.");
    });

    it("rescans and counts the list that arrives afterwards, not an older one", async () => {
      const { bridge } = core();
      startEventStore();
      bridge.emit("model_list_changed", [{ id: "old" }]);
      await show();
      const storage = section("Storage");
      await click(storage, "Rescan");
      expect(bridge.commands()).toContain("refresh_models");
      expect(storage.queryByText(/models? found/)).toBeNull();
      await act(async () => {
        bridge.emit("model_list_changed", [{ id: "a" }, { id: "b" }]);
        await flush();
      });
      expect(storage.getByText("2 models found")).toBeTruthy();
    });
  });

  describe("a save the core couldn't write", () => {
    const DISK_FULL =
      "This change applies until Quorva quits, but it couldn't be saved because the disk is full. Free some space, then save again.";
    it.each<[string, string, string, unknown, string]>([
      ["Online", "Save online settings", "save_settings", { kind: "io_error", cause: "disk_full" }, DISK_FULL],
      ["Phones", "Save phone settings", "save_settings", { kind: "io_error", cause: "disk_full" }, DISK_FULL],
      [
        "General",
        "Save general settings",
        "set_locale",
        { kind: "io_error", cause: "permission_denied" },
        "This change applies until Quorva quits, but it couldn't be saved because the settings folder doesn't allow writing; check its permissions.",
      ],
      [
        "GPU memory",
        "Save GPU memory setting",
        "set_vram_swap_mode",
        { kind: "io_error", cause: "read_only" },
        "This change applies until Quorva quits, but it couldn't be saved because the disk is read-only.",
      ],
    ])("%s says the change holds until Quorva quits, and why it wasn't saved", async (name, button, command, error, sentence) => {
      const { bridge } = core();
      bridge.answer(command, reject(error));
      await show();
      const scope = section(name);
      await click(scope, button);
      expect(scope.getByRole("alert").textContent).toBe(sentence);
    });

    it("doesn't say an attestation policy it couldn't save applies: the core keeps the old one", async () => {
      const { bridge, state } = core();
      bridge.answer("set_require_attested_clients", reject({ kind: "io_error", cause: "disk_full" }));
      await show();
      const phones = section("Phones");
      fireEvent.click(phones.getByLabelText("Require attested phones"));
      await click(phones, "Save phone settings");
      expect(phones.getByRole("alert").textContent).toBe("The disk is full. Free some space, then try again.");
      expect(state.attested).toBe(false);
      expect((phones.getByLabelText("Require attested phones") as HTMLInputElement).checked).toBe(false);
    });

    it("leaves the attestation policy alone when the phone settings weren't saved", async () => {
      const { bridge } = core();
      bridge.answer("save_settings", reject({ kind: "io_error", cause: "disk_full" }));
      await show();
      const phones = section("Phones");
      fireEvent.click(phones.getByLabelText("Require attested phones"));
      await click(phones, "Save phone settings");
      expect(phones.getByRole("alert").textContent).toContain("couldn't be saved because the disk is full");
      expect(bridge.commands()).not.toContain("set_require_attested_clients");
    });
  });

  describe("GPU memory", () => {
    it("loads the mode, saves another, and shows io_error", async () => {
      const { bridge, state } = core();
      await show();
      const gpu = section("GPU memory");
      const select = gpu.getByLabelText("When an image is generated") as HTMLSelectElement;
      expect(select.value).toBe("auto");
      fireEvent.change(select, { target: { value: "force_swap" } });
      await click(gpu, "Save GPU memory setting");
      expect(state.mode).toBe("force_swap");
      expect(gpu.getByRole("status").textContent).toBe("Saved");

      bridge.answer("set_vram_swap_mode", reject({ kind: "io_error" }));
      await click(gpu, "Save GPU memory setting");
      expect(gpu.getByRole("alert").textContent).toContain("Files couldn't be read or written");
    });
  });

  describe("hardware choice", () => {
    it("sends the choice for this run, and goes back to the previous one when refused", async () => {
      const { bridge } = core();
      const sent: unknown[] = [];
      bridge.answer("set_hardware_choice", ({ choice }: Record<string, unknown>) => {
        sent.push(choice);
        return null;
      });
      await show();
      const gpu = section("GPU memory");
      const select = gpu.getByLabelText("Hardware") as HTMLSelectElement;
      expect(select.value).toBe("auto");
      expect(gpu.getByText(/Kept until Quorva quits/)).toBeTruthy();
      await act(async () => {
        fireEvent.change(select, { target: { value: "embedded" } });
        await flush();
      });
      expect(sent).toEqual(["embedded"]);
      expect(gpu.getByRole("status").textContent).toBe("Saved");

      bridge.answer("set_hardware_choice", reject({ kind: "not_implemented" }));
      await act(async () => {
        fireEvent.change(select, { target: { value: "auto" } });
        await flush();
      });
      expect(select.value).toBe("embedded");
      expect(gpu.getByRole("alert").textContent).toBe("This isn't available in this version.");
    });
  });

  it("keeps the newest read when an older one settles last", async () => {
    const { bridge } = core();
    const slow = deferred<{ mode: string }>();
    const reads: (() => unknown)[] = [() => ({ mode: "auto" }), () => slow.promise, () => ({ mode: "force_swap" })];
    bridge.answer("get_vram_swap_mode", () => reads.shift()!());
    await show();
    const gpu = section("GPU memory");
    await click(gpu, "Save GPU memory setting"); // its read back hangs
    await click(gpu, "Save GPU memory setting"); // its read back answers at once
    const select = gpu.getByLabelText("When an image is generated") as HTMLSelectElement;
    expect(select.value).toBe("force_swap");
    await act(async () => {
      slow.resolve({ mode: "force_coexist" });
      await flush();
    });
    expect(select.value).toBe("force_swap");
  });

  it("shows a section that cannot load as a sentence", async () => {
    const { bridge } = core();
    bridge.answer("get_vram_swap_mode", reject({ kind: "io_error" }));
    await show();
    expect(section("GPU memory").getByRole("alert").textContent).toContain("Couldn't read these settings.");
  });
});
