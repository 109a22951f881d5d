import { Page } from "../components/Page";
import { About } from "./About";
import {
  GeneralSection,
  GpuMemorySection,
  LaterSection,
  OnlineSection,
  PhonesSection,
  StorageSection,
} from "./settings/sections";

export function SettingsPage() {
  return (
    <Page title="Settings" lead="Each section is saved on its own.">
      <div className="settings-grid">
        <GeneralSection />
        <PhonesSection />
        <OnlineSection />
        <GpuMemorySection />
        <StorageSection />
        <LaterSection title="Generation" text="Default sampling and launch settings, used at the next load: coming in a later version." />
        <LaterSection title="Director" text="Which model directs multi-persona chats: coming in a later version." />
        <About />
      </div>
    </Page>
  );
}
