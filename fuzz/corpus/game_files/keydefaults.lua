bindings =
{
	-- System Commands --
	pause = "Pause",
	screenshot = "PrintScreen",
	-- Universal Taskbar
	select_hero = "Tab",
	-- Plain Old Letters
	letter_a = "A",
	-- Space Marine --
	attack = "A", -- note
	move = "M",
	--- Tau Empire ---
	cloak = "C",
	-- IG units
	guard = "G",
	-- Igniting
	ignite = "I",
	-- a=b
	-- (x) notes
	-- 42
	-- ab
	after_bogus = "B",
	-- SP Specific keys
	wargear = "W",
	-- Observer mode
	camera = "Space",
	-- Buildings
	build = "B",
	grid_keys =
	{
		AB_key_1 = "Q",
		AB_key_2 = "W",
		-- Second row
		AB_key_3 = "E",
	},
	-- Ork boyz
	waaagh = "Control+W",
	2way = "B",
	my-key = "C",
	x = B,
	y = "B,
	sm = { attack = "A" },
	empty = "",
	move = "N",
}
