import { cloudflareTest, readD1Migrations } from "@cloudflare/vitest-pool-workers";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [
    cloudflareTest(async () => ({
      wrangler: { configPath: "./wrangler.toml" },
      miniflare: {
        bindings: { TEST_MIGRATIONS: await readD1Migrations(fileURLToPath(new URL("./migrations", import.meta.url))) },
      },
    })),
  ],
  test: {
    include: ["test/**/*.test.js"],
    setupFiles: ["./test/apply-migrations.js"],
    // Each sign-in hashes with 100,000 PBKDF2 rounds; the limit tests make
    // dozens, on a machine that may be busy with other work.
    testTimeout: 60000,
  },
});
